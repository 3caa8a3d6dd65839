// The program as a user's CI runs it: golden files next to the datagrams.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "support/process.h"

namespace {

std::string Slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

class ScriptRunnerCli : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string examples = testsupport::SourceDir() + "/examples";
    std::string config = Slurp(examples + "/instance.json");
    // The scripts stay in the source tree; the configuration names them by absolute path.
    const std::string prefix = "\"@file:" + examples + "/";
    for (size_t at = 0; (at = config.find("\"@file:", at)) != std::string::npos; at += prefix.size()) {
      config.replace(at, 7, prefix);
    }
    config_ = dir_.Write("instance.json", config);
    datagrams_ = dir_.Write("meter.hex", "# M1 readings\n4d3100d70800\n4d3100\n");
  }

  testsupport::Exit Run(std::vector<std::string> args) {
    args.insert(args.begin(), SCRIPT_RUNNER_BINARY);
    return testsupport::Run(args, {}, std::chrono::seconds(60));
  }

  std::vector<std::string> ParseArgs(const std::string& flag) {
    return {"parse", "--config", config_, "--hex-file", datagrams_, "--from", "127.0.0.1:" + std::to_string(port_),
            flag};
  }

  testsupport::TempDir dir_;
  std::string config_, datagrams_;
  int port_ = testsupport::FreeUdpPort();
};

TEST_F(ScriptRunnerCli, GoldenFileWrittenOnceThenMatchedAndAMismatchExitsOneWithADiff) {
  const auto written = Run(ParseArgs("--update"));
  ASSERT_EQ(written.code, 0) << written.out << written.err;
  const std::string expectedPath = datagrams_ + ".expected";
  const std::string expected = Slurp(expectedPath);
  // A golden run gives records without a time the fixed time 1700000000000.
  EXPECT_NE(expected.find(R"("fields":{"humidity":50,"temperature":21.5},"time":1700000000000)"), std::string::npos)
      << expected;
  EXPECT_NE(expected.find("  reply 15\n"), std::string::npos) << expected;

  const auto same = Run(ParseArgs("--golden"));
  EXPECT_EQ(same.code, 0) << same.out << same.err;

  std::string changed = expected;
  const size_t at = changed.find("\"humidity\":50");
  ASSERT_NE(at, std::string::npos);
  changed.replace(at, 13, "\"humidity\":51");
  dir_.Write("meter.hex.expected", changed);
  const auto differs = Run(ParseArgs("--golden"));
  EXPECT_EQ(differs.code, 1) << differs.out << differs.err;
  EXPECT_NE(
      differs.out.find("-   publish data/default/meter/meter-1 {\"id\":\"meter-1\",\"cid\":\"\",\"source\":\"device\","
                       "\"fields\":{\"humidity\":51"),
      std::string::npos)
      << differs.out;
  EXPECT_NE(
      differs.out.find("+   publish data/default/meter/meter-1 {\"id\":\"meter-1\",\"cid\":\"\",\"source\":\"device\","
                       "\"fields\":{\"humidity\":50"),
      std::string::npos)
      << differs.out;
}

TEST_F(ScriptRunnerCli, MessagesOverSeveralLinesMatchTheirOwnGoldenFile) {
  // A script error carries the script's call stack on further lines.
  const std::string script =
      dir_.Write("throws.js", "function handler(client, data) {\n  throw new Error('bad frame');\n}\n");
  std::vector<std::string> args = ParseArgs("--update");
  args.insert(args.end(), {"--script", script});
  const auto written = Run(args);
  ASSERT_EQ(written.code, 0) << written.out << written.err;
  const std::string expected = Slurp(datagrams_ + ".expected");
  EXPECT_NE(expected.find("Error: bad frame\n        at handler"), std::string::npos) << expected;
  args[7] = "--golden";
  const auto same = Run(args);
  EXPECT_EQ(same.code, 0) << same.out << same.err;
}

TEST_F(ScriptRunnerCli, MissingGoldenFileFailsAndBadCommandLinesExitTwo) {
  const auto missing = Run(ParseArgs("--golden"));
  EXPECT_EQ(missing.code, 1);
  EXPECT_NE(missing.out.find("no expected output in " + datagrams_ + ".expected"), std::string::npos) << missing.out;

  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{"parse", "--config", config_}, "give exactly one of --hex, --hex-file and --pcap"},
      {{"parse", "--config", config_, "--hex", "zz"}, "--hex zz: 'z' at column 1 is not a hex digit"},
      {{"replay", "--config", config_}, "unknown mode 'replay'"},
      {{"command", "--config", config_, "--command-json", "{}"}, "--device is required"},
      {{"parse", "--config", dir_.path() + "/none.json", "--hex", "01"}, "cannot read " + dir_.path() + "/none.json"},
  };
  for (const Case& c : cases) {
    const auto r = Run(c.args);
    EXPECT_EQ(r.code, 2) << r.err;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
  }
}

TEST_F(ScriptRunnerCli, CommandModePrintsTheFrameAndFailsWithTheSendersText) {
  const auto ok = Run({"command", "--config", config_, "--device", "meter-1", "--command-json",
                       R"({"id":"c1","name":"setpoint","ops":[{"offset":1,"value":230}]})"});
  EXPECT_EQ(ok.code, 0) << ok.err;
  EXPECT_NE(ok.out.find("datagram to 127.0.0.1:9101: a501000100e6\n"), std::string::npos) << ok.out;

  const auto bad =
      Run({"command", "--config", config_, "--device", "meter-1", "--table", "nope", "--command-json", "{}"});
  EXPECT_EQ(bad.code, 1);
  EXPECT_NE(bad.out.find("failed: 未在设备表 'nope' 中未找到设备 'meter-1', 请确保添加设备后重启驱动"),
            std::string::npos)
      << bad.out;
}

// A script that never finishes, in the handler or at its top level: the run
// ends at the time limit with the engine's time-limit text, in parse mode
// (the datagram is dropped, the program goes on and ends normally) and in
// command mode (the command fails), by default and with --timeout-ms.
TEST_F(ScriptRunnerCli, ScriptsThatNeverFinishEndAtTheTimeLimit) {
  const std::string limit = "脚本运行超过时间限制, 已被终止";
  struct Case {
    const char* name;
    std::string mode;  // parse or command
    std::string script;
    std::vector<std::string> extra;
    int code;
    std::string text;
  };
  const Case cases[] = {
      {"parse handler loops, default limit",
       "parse",
       "function handler(client, data) { for (;;) {} }",
       {},
       0,
       "dropped: " + limit},
      {"parse top level loops",
       "parse",
       "for (;;) {}\nfunction handler(client, data) { return []; }",
       {"--timeout-ms", "300"},
       0,
       limit},
      {"parse handler sleeps",
       "parse",
       "function handler(client, data) { apilib.SleepMill(3600000); return []; }",
       {"--timeout-ms", "300"},
       0,
       "dropped: " + limit},
      {"command handler loops",
       "command",
       "function handler() { for (;;) {} }",
       {"--timeout-ms", "300"},
       1,
       "failed: 执行指令脚本失败, " + limit},
      {"command handler sleeps",
       "command",
       "function handler() { apilib.SleepMill(3600000); }",
       {"--timeout-ms", "300"},
       1,
       "failed: 执行指令脚本失败, " + limit},
      {"command top level loops",
       "command",
       "for (;;) {}\nfunction handler() { return Buffer.from([1]); }",
       {"--timeout-ms", "300"},
       1,
       limit},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string script = dir_.Write("never.js", c.script);
    std::vector<std::string> args = c.mode == "parse" ? std::vector<std::string>{"parse",
                                                                                 "--config",
                                                                                 config_,
                                                                                 "--hex",
                                                                                 "4d3100d70800",
                                                                                 "--from",
                                                                                 "127.0.0.1:" + std::to_string(port_)}
                                                      : std::vector<std::string>{"command",
                                                                                 "--config",
                                                                                 config_,
                                                                                 "--device",
                                                                                 "meter-1",
                                                                                 "--command-json",
                                                                                 R"({"id":"c1","name":"setpoint"})"};
    args.insert(args.end(), {"--script", script});
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    const auto r = Run(args);  // killed (and failed below) if it hangs
    EXPECT_EQ(r.signal, 0) << r.out << r.err;
    EXPECT_EQ(r.code, c.code) << r.out << r.err;
    EXPECT_NE((r.out + r.err).find(c.text), std::string::npos) << r.out << r.err;
  }
}

}  // namespace
