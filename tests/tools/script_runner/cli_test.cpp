// The program as a user's CI runs it: golden files next to the datagrams.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "support/process.h"

namespace {

// Reads in binary mode, so line endings arrive unchanged. A file that cannot be opened gives an
// empty string instead of an error, which is why callers check the result for being empty or for a
// text they need.
std::string Slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Runs the real program on a private copy of the demo configuration. GoogleTest builds a new
// fixture object for each test, so a golden file written by one test is not there for the next.
class ScriptRunnerCli : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string examples = testsupport::SourceDir() + "/examples";
    std::string config = Slurp(examples + "/instance.json");
    // The scripts stay in the source tree; the configuration names them by absolute path.
    const std::string prefix = "\"@file:" + examples + "/";
    // The replacement starts with the searched text itself, so the search has to go on behind the
    // whole inserted prefix; stepping less would find the same place again and never end. The 7 is
    // the length of "@file: with its opening quote, so "@file:x.js" becomes
    // "@file:<source>/examples/x.js".
    for (size_t at = 0; (at = config.find("\"@file:", at)) != std::string::npos; at += prefix.size()) {
      config.replace(at, 7, prefix);
    }
    config_ = dir_.Write("instance.json", config);
    // Two datagrams behind a comment line: a complete reading, where 00d7 is 215 and comes out as
    // 21.5 degrees, and a frame of three bytes that the demo script answers with 15.
    datagrams_ = dir_.Write("meter.hex", "# M1 readings\n4d3100d70800\n4d3100\n");
  }

  // Takes the arguments by value, because the program's path is inserted in front of them; the
  // caller's vector stays as it was and can be used for a second run.
  testsupport::Exit Run(std::vector<std::string> args) {
    args.insert(args.begin(), SCRIPT_RUNNER_BINARY);
    return testsupport::Run(args, {}, std::chrono::seconds(60));
  }

  // The flag has to stay the last of the eight elements: a test below swaps it through index 7.
  // Options added by a caller go behind it and leave that index valid.
  std::vector<std::string> ParseArgs(const std::string& flag) {
    return {"parse", "--config", config_, "--hex-file", datagrams_, "--from", "127.0.0.1:" + std::to_string(port_),
            flag};
  }

  testsupport::TempDir dir_;
  std::string config_, datagrams_;
  // Chosen once per fixture, so all runs of a test use the same sender address. The output names
  // the sender in each datagram's heading, and a new port per run would make an --update run and
  // the following --golden run differ.
  int port_ = testsupport::FreeUdpPort();
};

// Goes through the life of a golden file in order: --update writes it, --golden accepts the same
// output, and an edited copy makes --golden fail. The later steps need the file the first one
// wrote.
TEST_F(ScriptRunnerCli, GoldenFileWrittenOnceThenMatchedAndAMismatchExitsOneWithADiff) {
  const auto written = Run(ParseArgs("--update"));
  ASSERT_EQ(written.code, 0) << written.out << written.err;
  // The program derives the golden file's name from the datagram file by appending .expected, here
  // meter.hex.expected.
  const std::string expectedPath = datagrams_ + ".expected";
  const std::string expected = Slurp(expectedPath);
  // A golden run gives records without a time the fixed time 1700000000000.
  EXPECT_NE(expected.find(R"("fields":{"humidity":50,"temperature":21.5},"time":1700000000000)"), std::string::npos)
      << expected;
  // The answer to the second, too short datagram: replies of the script are part of the golden
  // text, not only published messages.
  EXPECT_NE(expected.find("  reply 15\n"), std::string::npos) << expected;

  const auto same = Run(ParseArgs("--golden"));
  EXPECT_EQ(same.code, 0) << same.out << same.err;

  // The golden file is changed, not the script, so the run still produces humidity 50 while the
  // file now asks for 51.
  std::string changed = expected;
  const size_t at = changed.find("\"humidity\":50");
  ASSERT_NE(at, std::string::npos);
  // 13 is the length of "humidity":50 with its quotes and colon; the replacement is just as long.
  changed.replace(at, 13, "\"humidity\":51");
  dir_.Write("meter.hex.expected", changed);
  const auto differs = Run(ParseArgs("--golden"));
  EXPECT_EQ(differs.code, 1) << differs.out << differs.err;
  // Lines with a minus come from the golden file (51), lines with a plus from the actual run (50).
  // The search texts stop right after the humidity value, so they do not depend on the rest of the
  // message.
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

// Checks that a message with line breaks survives being written to the golden file and compared
// with a new run. The stack lines are indented below their message.
TEST_F(ScriptRunnerCli, MessagesOverSeveralLinesMatchTheirOwnGoldenFile) {
  // A script error carries the script's call stack on further lines.
  const std::string script =
      dir_.Write("throws.js", "function handler(client, data) {\n  throw new Error('bad frame');\n}\n");
  // Starts from --update to create the file; the same vector is used again below with only the
  // flag changed, so both runs get the same script, datagrams and sender.
  std::vector<std::string> args = ParseArgs("--update");
  args.insert(args.end(), {"--script", script});
  const auto written = Run(args);
  // A script that throws on the datagrams does not make the run itself fail: the error is ordinary
  // output and the status stays 0.
  ASSERT_EQ(written.code, 0) << written.out << written.err;
  const std::string expected = Slurp(datagrams_ + ".expected");
  EXPECT_NE(expected.find("Error: bad frame\n        at handler"), std::string::npos) << expected;
  // Index 7 is the flag at the end of ParseArgs; --script and its path were appended after it at 8
  // and 9.
  args[7] = "--golden";
  const auto same = Run(args);
  EXPECT_EQ(same.code, 0) << same.out << same.err;
}

// Separates the two failing statuses: 1 for a run whose golden file is absent, 2 for a command
// line or configuration the program cannot work with.
TEST_F(ScriptRunnerCli, MissingGoldenFileFailsAndBadCommandLinesExitTwo) {
  // No --update ran before in this test's fresh directory, so there is no golden file yet. The
  // message names the path it looked for.
  const auto missing = Run(ParseArgs("--golden"));
  EXPECT_EQ(missing.code, 1);
  EXPECT_NE(missing.out.find("no expected output in " + datagrams_ + ".expected"), std::string::npos) << missing.out;

  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // Each entry has one thing wrong and otherwise valid options, so that the expected text can only
  // come from that one check. In the second, zz is refused at its first character, and columns
  // count from 1.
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

// Command mode prints the frame it built. A command that cannot be carried out gives status 1 with
// the reason on standard output, unlike the usage errors above, which give 2 and write to standard
// error.
TEST_F(ScriptRunnerCli, CommandModePrintsTheFrameAndFailsWithTheSendersText) {
  const auto ok = Run({"command", "--config", config_, "--device", "meter-1", "--command-json",
                       R"({"id":"c1","name":"setpoint","ops":[{"offset":1,"value":230}]})"});
  EXPECT_EQ(ok.code, 0) << ok.err;
  // One operation with offset 1 and value 230 gives a5, then 01, the offset as 0001 and the value
  // as 00e6, each of the two in 16 bits with the high byte first.
  EXPECT_NE(ok.out.find("datagram to 127.0.0.1:9101: a501000100e6\n"), std::string::npos) << ok.out;

  // The device exists but the table given by --table does not, so the lookup fails before an empty
  // command object could matter.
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
  // The expected engine text is spelled out here, not taken from a constant of the program, so a
  // change of the wording shows up as a failure.
  const std::string limit = "脚本运行超过时间限制, 已被终止";
  struct Case {
    const char* name;
    std::string mode;  // parse or command
    std::string script;
    std::vector<std::string> extra;
    int code;
    std::string text;
  };
  // Covers an endless loop in the handler, one at the top level, and a sleep of 3600000 ms, which
  // is an hour: the limit has to end a waiting script as well as a busy one. The first entry
  // passes no --timeout-ms and therefore takes as long as the default limit. Parse entries expect
  // status 0, command entries status 1.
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
    // The same file is overwritten in each round, which works because the previous run has ended
    // by then.
    const std::string script = dir_.Write("never.js", c.script);
    // The mode decides the base arguments: parse gets one datagram and a sender address, command
    // gets a device and a small command. The script and the extra options are the same kind of
    // tail for both and are appended below.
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
    // Signal 0 means the program ended by itself. Without this check a run stopped by the helper's
    // 60-second limit could be mistaken for one that kept its own limit.
    EXPECT_EQ(r.signal, 0) << r.out << r.err;
    EXPECT_EQ(r.code, c.code) << r.out << r.err;
    // Both streams are searched together, as the table does not say on which of them a text has to
    // appear.
    EXPECT_NE((r.out + r.err).find(c.text), std::string::npos) << r.out << r.err;
  }
}

}  // namespace

namespace {

// The thermo-hygrometer of examples/thermo-hygrometer, as its walk-through
// runs it: the golden files kept there match, and each of two mistakes a
// script writer makes (a byte order, the CRC's byte order) is caught by them.
class ThermoHygrometerExample : public ::testing::Test {
 protected:
  // Copies the example under its own file names, because the configuration's script references and
  // the golden file's derived name depend on them. A test can then edit a script without touching
  // the source tree.
  void SetUp() override {
    const std::string example = testsupport::SourceDir() + "/examples/thermo-hygrometer";
    // Everything in a private copy, the sender on a free port of its own
    // instead of the walk-through's 127.0.0.1:50000.
    for (const char* f : {"instance.json", "parse.js", "command.js", "frames.hex", "set-interval.json"}) {
      dir_.Write(f, Slurp(example + "/" + f));
    }
    std::string golden = Slurp(example + "/frames.hex.expected");
    // Slurp gives an empty string for a missing file, so this stops the test here with a clear
    // cause instead of a confusing mismatch later.
    ASSERT_FALSE(golden.empty());
    const std::string sender = "127.0.0.1:50000", mine = "127.0.0.1:" + std::to_string(port_);
    // Rewrites each occurrence of the walk-through's sender address. The two addresses may differ
    // in length, so the search continues behind the inserted one, counted by its own size.
    for (size_t at = 0; (at = golden.find(sender, at)) != std::string::npos; at += mine.size()) {
      golden.replace(at, sender.size(), mine);
    }
    // It must be called frames.hex.expected: --golden looks for the datagram file's name with
    // .expected added.
    dir_.Write("frames.hex.expected", golden);
    // Needs no rewriting, since Command passes no sender address. It is compared with the whole
    // output, not searched for a part.
    command_expected_ = Slurp(example + "/set-interval.expected");
    ASSERT_FALSE(command_expected_.empty());
  }

  // Sends the copied frames from this fixture's port, the one that SetUp wrote into the golden
  // copy; any other port would give a mismatch even with correct scripts.
  testsupport::Exit Golden() {
    return testsupport::Run({SCRIPT_RUNNER_BINARY, "parse", "--config", dir_.path() + "/instance.json", "--hex-file",
                             dir_.path() + "/frames.hex", "--from", "127.0.0.1:" + std::to_string(port_), "--golden"},
                            {}, std::chrono::seconds(60));
  }
  // Reads the command from a file with --command, where the tests above pass it inline with
  // --command-json. There is no golden flag here, so the tests compare the output themselves.
  testsupport::Exit Command() {
    return testsupport::Run({SCRIPT_RUNNER_BINARY, "command", "--config", dir_.path() + "/instance.json", "--device",
                             "1001", "--command", dir_.path() + "/set-interval.json"},
                            {}, std::chrono::seconds(60));
  }
  // Replaces `from` by `to` in the copy of `file`.
  void Break(const std::string& file, const std::string& from, const std::string& to) {
    std::string text = Slurp(dir_.path() + "/" + file);
    // Changes the first occurrence only. The text must be found exactly, spaces included;
    // otherwise the script would stay correct and the test that wanted it broken would prove
    // nothing.
    const size_t at = text.find(from);
    ASSERT_NE(at, std::string::npos) << from;
    text.replace(at, from.size(), to);
    dir_.Write(file, text);
  }

  testsupport::TempDir dir_;
  int port_ = testsupport::FreeUdpPort();
  std::string command_expected_;
};

// The baseline for the two tests that follow: only because the untouched copies match can a later
// mismatch be put down to the edit.
TEST_F(ThermoHygrometerExample, TheGoldenFilesMatch) {
  const auto parse = Golden();
  EXPECT_EQ(parse.code, 0) << parse.out << parse.err;
  // What the walk-through promises: rounding half away from zero, booleans as 0/1.
  const std::string expected = Slurp(dir_.path() + "/frames.hex.expected");
  EXPECT_NE(expected.find(R"("fields":{"humidity":45.7,"lowBattery":0,"sensorFault":0,"temperature":5.2})"),
            std::string::npos)
      << expected;
  const auto command = Command();
  EXPECT_EQ(command.code, 0) << command.out << command.err;
  EXPECT_EQ(command.out, command_expected_);
}

// The wrong order still reads two valid bytes, so the script runs without an error and only the
// numbers differ. The golden publish line turns up as missing, marked with a minus.
TEST_F(ThermoHygrometerExample, GoldenFilesCatchAWrongByteOrder) {
  Break("parse.js", "humidity: data.readUInt16BE(6) / 100", "humidity: data.readUInt16LE(6) / 100");
  const auto parse = Golden();
  EXPECT_EQ(parse.code, 1) << parse.out << parse.err;
  EXPECT_NE(parse.out.find("-   publish data/default/th11/1001"), std::string::npos) << parse.out;
}

// With the checksum read in the wrong order, the script rejects frames that are good. Its warning
// is not in the golden file and so appears as an added line, marked with a plus.
TEST_F(ThermoHygrometerExample, GoldenFilesCatchACrcInTheWrongByteOrder) {
  Break("parse.js", "const got = data.readUInt16LE(9);", "const got = data.readUInt16BE(9);");
  const auto parse = Golden();
  EXPECT_EQ(parse.code, 1) << parse.out << parse.err;
  EXPECT_NE(parse.out.find("+   WARN TH-11: CRC"), std::string::npos) << parse.out;
  // The same mistake on the sending side. The program cannot tell that the frame is wrong and ends
  // with 0; only the comparison with the stored output reveals it.
  Break("command.js", "frame.writeUInt16LE(crc.checksumModbus", "frame.writeUInt16BE(crc.checksumModbus");
  const auto command = Command();
  EXPECT_EQ(command.code, 0) << command.err;
  EXPECT_NE(command.out, command_expected_);
}

TEST(ScriptRunnerHelp, HelpAnywhereIsAnsweredOnStandardOutput) {
  // Help wins over the other checks: the last entry has no --device and names a configuration this
  // test never creates, yet it has to print the usage and leave standard error empty.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"--help"}, {"parse", "--help"}, {"command", "--config", "x.json", "-h"}}) {
    std::vector<std::string> argv = {SCRIPT_RUNNER_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    const auto r = testsupport::Run(argv, {}, std::chrono::seconds(30));
    EXPECT_EQ(r.code, 0) << args.back() << r.err;
    EXPECT_NE(r.out.find("udp-driver-script parse --config instance.json"), std::string::npos) << r.out;
    EXPECT_TRUE(r.err.empty()) << r.err;
  }
}

// With --script given, the configured file for that mode must not be read at all. Both modes are
// tried, each with a configuration whose other script does exist, so only the replaced one could
// cause a failure.
TEST(ScriptRunnerScript, AReplacedScriptNeedNotExist) {
  testsupport::TempDir dir;
  // A fragment, not a complete JSON document: both configurations below put their device settings
  // in front of it and add the closing brace.
  const std::string tables = R"("tables":[{"id":"t","device":{"tags":[{"id":"v"}]},
    "devices":[{"id":"d","device":{"settings":{"host":"127.0.0.1","port":9}}}]}])";
  const std::string command = dir.Write("command.js", "function handler() { return Buffer.from([7]); }");
  const std::string parse =
      dir.Write("parse.js", "function handler(c, data) { return [{id: 'd', values: {v: data[0]}}]; }");
  // Each configuration names a file that is not there for the script the run replaces.
  const std::string no_parse = dir.Write(
      "no-parse.json",
      R"({"device":{"settings":{"parseHandler":"@file:gone.js","commandHandler":"@file:command.js"}},)" + tables + "}");
  const std::string no_command = dir.Write(
      "no-command.json",
      R"({"device":{"settings":{"parseHandler":"@file:parse.js","commandHandler":"@file:gone.js"}},)" + tables + "}");
  const int port = testsupport::FreeUdpPort();
  // The hex 05 is a single byte, which the script returns as the value of v. The fixed --time
  // gives the record a time that does not depend on the clock.
  const auto p = testsupport::Run({SCRIPT_RUNNER_BINARY, "parse", "--config", no_parse, "--script", parse, "--hex",
                                   "05", "--from", "127.0.0.1:" + std::to_string(port), "--time", "1"},
                                  {}, std::chrono::seconds(30));
  EXPECT_EQ(p.code, 0) << p.out << p.err;
  EXPECT_NE(p.out.find(R"("fields":{"v":5})"), std::string::npos) << p.out;
  const auto c = testsupport::Run({SCRIPT_RUNNER_BINARY, "command", "--config", no_command, "--script", command,
                                   "--device", "d", "--command-json", R"({"id":"c"})"},
                                  {}, std::chrono::seconds(30));
  EXPECT_EQ(c.code, 0) << c.out << c.err;
  // Buffer.from([7]) is printed as 07, and the address is the host and port 9 from the device's
  // settings in the shared fragment.
  EXPECT_NE(c.out.find("datagram to 127.0.0.1:9: 07"), std::string::npos) << c.out;
  // Without --script the missing file is still an error.
  const auto missing = testsupport::Run({SCRIPT_RUNNER_BINARY, "parse", "--config", no_parse, "--hex", "05"}, {},
                                        std::chrono::seconds(30));
  // A script that cannot be loaded counts as a configuration error, status 2, and the message has
  // to name the file.
  EXPECT_EQ(missing.code, 2);
  EXPECT_NE(missing.err.find("gone.js"), std::string::npos) << missing.err;
}

}  // namespace
