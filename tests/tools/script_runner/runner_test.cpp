/*
 * Drives the runner inside the test process, without starting the program. ParseRun::New takes the
 * configuration, options and a callback for output lines, and each Datagram call then pushes its
 * results through that callback; RunCommand does the same for a single command. The tests collect
 * the lines and compare them, while failures to set up a run or carry out a command come back as a
 * status. Both work on the demo instance, often with the script replaced.
 */
#include "script_runner/runner.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "scriptenv/vm.h"
#include "support/process.h"

namespace scriptrunner {
namespace {

using Lines = std::vector<std::string>;

// On a load failure this records the error and returns an empty text, so the caller goes on to
// fail when it uses it.
std::string DemoInstance() {
  auto text = LoadInstance(testsupport::SourceDir() + "/examples/instance.json");
  EXPECT_TRUE(text.ok()) << text.status().message();
  return text.ok() ? *text : "";
}

// Asks for a free port at each call, so two runs usually differ in their sender; expectations must
// not contain a fixed one.
std::string ReplyAddress() { return "127.0.0.1:" + std::to_string(testsupport::FreeUdpPort()); }

std::vector<uint8_t> Bytes(std::initializer_list<uint8_t> b) { return b; }

// The demo configuration run on datagrams from the runner's own sender.
Lines RunDemo(const std::vector<std::vector<uint8_t>>& datagrams, const ParseOptions& base = {}) {
  // The reply address, time and project set here replace those in base; only its other options,
  // such as the script or the timeout, take effect.
  ParseOptions o = base;
  o.replyAddress = ReplyAddress();
  o.time = 1700000000000;
  o.project = "p1";
  Lines lines;
  // The callback holds a reference to lines, which is declared first and therefore outlives the
  // run.
  auto run = ParseRun::New(DemoInstance(), o, [&](const std::string& l) { lines.push_back(l); });
  EXPECT_TRUE(run.ok()) << run.status().message();
  if (!run.ok()) return lines;
  for (size_t i = 0; i < datagrams.size(); ++i) {
    (*run)->Datagram("datagram " + std::to_string(i + 1), (*run)->defaultSender(), datagrams[i]);
  }
  return lines;
}

// Drops the first line (the datagram's heading, which names the sender's port).
Lines Body(Lines l) {
  if (!l.empty()) l.erase(l.begin());
  return l;
}

TEST(ParseRun, DemoMeterReadingGivesTheMessageTheDriverPublishes) {
  // M1, 21.5 °C, humidity raw 2048 of 4095 scaled to 0..100 and rounded to one place.
  const Lines lines = RunDemo({Bytes({0x4d, 0x31, 0x00, 0xd7, 0x08, 0x00})});
  ASSERT_EQ(lines.size(), 2u);
  // rfind with position 0 can only match at the start, so this tests for a prefix and leaves the
  // port open.
  EXPECT_EQ(lines[0].rfind("datagram 1 from 127.0.0.1:", 0), 0u) << lines[0];
  // 14 characters: the colon, the blank and the 12 hex digits of six bytes.
  EXPECT_EQ(lines[0].substr(lines[0].size() - 14), ": 4d3100d70800");
  EXPECT_EQ(lines[1],
            "  publish data/p1/meter/meter-1 "
            R"({"id":"meter-1","cid":"","source":"device","fields":{"humidity":50,"temperature":21.5},)"
            R"("time":1700000000000,"fieldTypes":{}})");
}

TEST(ParseRun, PipelineOutcomesOfTheDemoScript) {
  struct Case {
    const char* name;
    std::vector<uint8_t> datagram;
    Lines body;
  };
  // In the first entry ff9c is -100 as a signed 16-bit number, giving -10, and 0fff is 4095, the
  // full scale of 100.
  const Case cases[] = {
      {"negative temperature, humidity at full scale",
       Bytes({0x4d, 0x31, 0xff, 0x9c, 0x0f, 0xff}),
       {"  publish data/p1/meter/meter-1 "
        R"({"id":"meter-1","cid":"","source":"device","fields":{"humidity":100,"temperature":-10},)"
        R"("time":1700000000000,"fieldTypes":{}})"}},
      {"short frame: the script warns, answers with a NAK and returns nothing",
       Bytes({0x4d, 0x31, 0x00}),
       {"  WARN unexpected frame of 3 bytes from " + std::string("<sender>"), "  reply 15", "  nothing to publish"}},
      {"a meter nobody configured",
       Bytes({0x4d, 0x32, 0x00, 0xd7, 0x08, 0x00}),
       {"  WARN 解析数据: 客户端=<sender>,设备=M2. 根据自定义标识未找到设备",
        "  dropped: 数据处理脚本的返回结果全部解析失败"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Lines lines = RunDemo({c.datagram});
    ASSERT_FALSE(lines.empty());
    // The heading names the sender; put it where the expectations say <sender>.
    const std::string heading = lines[0];
    const std::string sender =
        heading.substr(heading.find(" from ") + 6, heading.rfind(": ") - heading.find(" from ") - 6);
    Lines want;
    for (std::string l : c.body) {
      for (size_t at; (at = l.find("<sender>")) != std::string::npos;) l.replace(at, 8, sender);
      want.push_back(l);
    }
    EXPECT_EQ(Body(lines), want);
  }
}

TEST(ParseRun, ScriptTimeIsKeptAndOtherSendersGetNoSocket) {
  ParseOptions o;
  o.replyAddress = ReplyAddress();
  // The record has its own time and no humidity: the time must reach the message unchanged, and
  // the missing value must cost a warning but not the message.
  o.script = R"(
    function handler(client, data) {
      var e = client.send(Buffer.from([1]));
      logger.Warn('send:', e ? e.message : 'sent');
      return [{id: 'M1', time: 1234, values: {temperature: data[0]}}];
    })";
  Lines lines;
  auto run = ParseRun::New(DemoInstance(), o, [&](const std::string& l) { lines.push_back(l); });
  ASSERT_TRUE(run.ok()) << run.status().message();
  // An address other than the run's own sender. The datagram is processed as usual, but
  // client.send returns an error because there is no socket for it.
  auto device = service::ResolveUdp("192.168.2.150", 32567);
  ASSERT_TRUE(device.ok());
  (*run)->Datagram("packet 7", *device, Bytes({200}));
  EXPECT_EQ(
      lines,
      (Lines{
          "packet 7 from 192.168.2.150:32567: c8",
          "  WARN send: send data failed, no listening socket",
          "  WARN 解析数据: 客户端=192.168.2.150:32567,设备表=,设备=meter-1. 未在脚本返回值中找数据点 "
          "'humidity' 的值, {ID:M1 Table: Time:1234 Values:map[temperature:200]}",
          "  publish data/default/meter/meter-1 "
          R"({"id":"meter-1","cid":"","source":"device","fields":{"temperature":200},"time":1234,"fieldTypes":{}})",
      }));
}

TEST(ParseRun, AScriptThatNeverReturnsLosesItsDatagramAndTheNextOneRuns) {
  ParseOptions o;
  o.replyAddress = ReplyAddress();
  // Short, since the first datagram always uses up the whole limit.
  o.timeout = std::chrono::milliseconds(200);
  o.time = 5;
  o.script = R"(
    function handler(client, data) {
      if (data[0] === 0) for (;;) {}
      return [{id: 'M1', values: {temperature: data[0], humidity: 0}}];
    })";
  Lines lines;
  auto run = ParseRun::New(DemoInstance(), o, [&](const std::string& l) { lines.push_back(l); });
  ASSERT_TRUE(run.ok()) << run.status().message();
  (*run)->Datagram("datagram 1", (*run)->defaultSender(), Bytes({0}));
  (*run)->Datagram("datagram 2", (*run)->defaultSender(), Bytes({7}));
  // Three lines for the first datagram (heading, warning, dropped) and two for the second
  // (heading, publish). The second shows that the script can still be used after it was stopped.
  ASSERT_EQ(lines.size(), 5u) << ::testing::PrintToString(lines);
  EXPECT_NE(lines[1].find("执行数据处理脚本失败"), std::string::npos) << lines[1];
  EXPECT_EQ(lines[2].rfind("  dropped: ", 0), 0u) << lines[2];
  // The engine's stop, as the pipeline words it.
  EXPECT_TRUE(lines[2].find(std::string(scriptenv::kRunTimeoutText)) != std::string::npos ||
              lines[2].find("interrupted") != std::string::npos)
      << lines[2];
  EXPECT_EQ(
      lines[4],
      "  publish data/default/meter/meter-1 "
      R"({"id":"meter-1","cid":"","source":"device","fields":{"humidity":0,"temperature":7},"time":5,"fieldTypes":{}})");
}

// Each failure has to come out of New, before any datagram is handed over: a syntax error, a
// script of blanks only, and a reply address outside the local machine.
TEST(ParseRun, ConfigurationAndScriptFailuresUseTheDriversTexts) {
  ParseOptions o;
  o.replyAddress = ReplyAddress();
  o.script = "function handler(client, data) {";
  auto bad = ParseRun::New(DemoInstance(), o, [](const std::string&) {});
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.status().message().rfind("解析数据处理脚本失败, SyntaxError", 0), 0u) << bad.status().message();

  o.script = "   ";
  auto empty = ParseRun::New(DemoInstance(), o, [](const std::string&) {});
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.status().message(), "数据处理脚本不能为空");

  // Goes back to the configuration's own script, so the address is the only thing wrong in the
  // last attempt.
  o.script.reset();
  o.replyAddress = "192.168.2.1:5000";
  auto remote = ParseRun::New(DemoInstance(), o, [](const std::string&) {});
  ASSERT_FALSE(remote.ok());
  EXPECT_EQ(remote.status().message(), "the reply address 192.168.2.1:5000 is not a loopback address");
}

TEST(RunCommand, DemoCommandGivesItsFrameAndSendsNothing) {
  CommandOptions o;
  o.device = "meter-1";
  o.commandJson = R"({"id":"c1","name":"setpoint","ops":[{"offset":1,"value":230},{"offset":2,"value":-2}]})";
  o.serialNo = "s-9";
  Lines lines;
  auto st = RunCommand(DemoInstance(), o, [&](const std::string& l) { lines.push_back(l); });
  ASSERT_TRUE(st.ok()) << st.message();
  // Two operations give a5 02, then 0001 00e6 and 0002 fffe; -2 is fffe as a 16-bit two's
  // complement number.
  EXPECT_EQ(lines, (Lines{"INFO command setpoint for meter-1 serial s-9",
                          "datagram to 127.0.0.1:9101: a502000100e60002fffe"}));
}

TEST(RunCommand, ClientSendsArePrintedAndFailuresUseTheSendersTexts) {
  struct Case {
    const char* name;
    std::string device;
    std::string script;
    Lines lines;
    std::string error;
  };
  const Case cases[] = {
      {"client.send before the returned frame",
       "meter-1",
       "function handler(c, s, t, d, ip, port, cmd) {"
       "  c.send('127.0.0.1', 7000, Buffer.from([1, 2]));"
       "  return Buffer.from([ip.length, port & 255, t.length, d.length]); }",
       {"client.send 127.0.0.1:7000: 0102", "datagram to 127.0.0.1:9101: 098d0507"},
       ""},
      {"client.send of a text",
       "meter-1",
       "function handler(c) { try { c.send('127.0.0.1', 7000, 'x'); } catch (e) { logger.Warn(e.message); }"
       "  return Buffer.from([1]); }",
       {"WARN 发送的数据不是 Buffer 对象", "datagram to 127.0.0.1:9101: 01"},
       ""},
      {"a text instead of a Buffer",
       "meter-1",
       "function handler() { return 'abc'; }",
       {},
       "指令脚本返回值不是有效的 Buffer 对象"},
      {"an empty Buffer view",
       "meter-1",
       "function handler() { return Buffer.from([1, 2]).subarray(1, 1); }",
       {},
       "指令脚本返回值为空 Buffer"},
      {"no handler", "meter-1", "var handler = 5;", {}, "指令脚本中没有找到 handler 函数"},
      {"a script that never returns",
       "meter-1",
       "function handler() { for (;;) {} }",
       {},
       "执行指令脚本失败, " + std::string(scriptenv::kRunTimeoutText)},
      {"a script that sleeps past the limit",
       "meter-1",
       "function handler() { apilib.SleepMill(60000); return Buffer.from([1]); }",
       {},
       "执行指令脚本失败, " + std::string(scriptenv::kRunTimeoutText)},
      {"an unknown device",
       "meter-9",
       "function handler() { return Buffer.from([1]); }",
       {},
       "未在设备表 'meter' 中未找到设备 'meter-9', 请确保添加设备后重启驱动"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CommandOptions o;
    o.device = c.device;
    o.commandJson = R"({"id":"c1","name":"n"})";
    o.script = c.script;
    o.timeout = std::chrono::milliseconds(300);
    Lines lines;
    auto st = RunCommand(DemoInstance(), o, [&](const std::string& l) { lines.push_back(l); });
    if (c.error.empty()) {
      ASSERT_TRUE(st.ok()) << st.message();
    } else {
      ASSERT_FALSE(st.ok());
      // Only the beginning is compared, so details after the sender's text do not matter.
      EXPECT_EQ(st.message().rfind(c.error, 0), 0u) << st.message();
    }
    // Checked for failures too: their reason is in the status alone, and no frame may have been
    // printed.
    EXPECT_EQ(lines, c.lines);
  }
}

}  // namespace
}  // namespace scriptrunner
