// The whole process with scripts that never finish: a parse script looping on
// a datagram, a command script sleeping far past any deadline, a timer script
// looping. None of the run limits is set (no parse or timer limit, a command
// deadline far beyond the bounds below), so only the driver's own stop can end
// the runs. A new start request is still answered, and SIGTERM still ends the
// process with status 0.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <ostream>
#include <set>
#include <string>

#include "dm_emulator/emulator.h"
#include "integration/e2e_driver.h"
#include "service/fakes.h"
#include "support/process.h"

namespace {

using namespace std::chrono_literals;

// Which scripts are stuck when the driver is asked to start again and to stop.
struct StuckScripts {
  const char* name;
  bool parse;
  bool command;
  bool timer;
};
void PrintTo(const StuckScripts& s, std::ostream* os) { *os << s.name; }

// Each script announces that it got stuck by sending its name to the device
// socket first; the test waits for those datagrams.
constexpr const char* kParseScript = R"(
function handler(client, data) {
  if (data[0] === 0xEE) { client.send(Buffer.from('parse')); for (;;) {} }
  return [];
})";
constexpr const char* kIdleParseScript = "function handler(client, data) { return []; }";
constexpr const char* kCommandScript = R"(
function handler(client, serialNo, table, id, ip, port, command) {
  client.send(ip, port, Buffer.from('command'));
  apilib.SleepMill(3600000);
  return Buffer.from([1]);
})";
constexpr const char* kTimerScript = R"(
function handler(client, device) { client.send(Buffer.from('timer')); for (;;) {} })";

// The driver-manager deadline of every request: far beyond every bound the
// test waits, so a command can only end early by being stopped.
constexpr const char* kRequestTimeout = "300s";

class StopE2ETest : public ::testing::TestWithParam<StuckScripts> {
 protected:
  std::string Instance(const StuckScripts& s) const {
    nlohmann::json settings = {{"customID", "A1"}, {"host", "127.0.0.1"}, {"port", device_.port()}};
    if (s.timer) {
      settings["timers"] = {{{"enabled", true}, {"name", "poll"}, {"cron", "100ms"}, {"script", kTimerScript}}};
    }
    return nlohmann::json{
        {"device",
         {{"settings",
           {{"parseHandler", s.parse ? kParseScript : kIdleParseScript}, {"commandHandler", kCommandScript}}}}},
        {"tables",
         {{{"id", "t1"},
           {"device", {{"tags", {{{"id", "v"}}}}}},
           {"devices", {{{"id", "dev-1"}, {"device", {{"settings", settings}}}}}}}}}}
        .dump();
  }

  // Sets the scripts of `s` going and waits until each has said it is stuck.
  // Returns the run request of the command, if one was sent.
  std::string GetStuck(dm::Emulator& emu, int udp, const StuckScripts& s, testsupport::Process& p) {
    std::multiset<std::string> want;
    std::string run;
    if (s.parse) {
      device_.SendTo(udp, {0xEE});
      want.insert("parse");
    }
    if (s.command) {
      auto r = emu.Run("t1", "dev-1", "s-1", R"({"id":"c1","name":"open"})");
      EXPECT_TRUE(r.ok());
      if (r.ok()) run = *r;
      want.insert("command");
    }
    if (s.timer) want.insert("timer");
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (!want.empty() && std::chrono::steady_clock::now() < until) {
      const auto [bytes, from] = device_.Receive(1s);
      if (auto it = want.find(std::string(bytes.begin(), bytes.end())); it != want.end()) want.erase(it);
    }
    EXPECT_TRUE(want.empty()) << "scripts that never reported: " << ::testing::PrintToString(want) << "\n"
                              << p.Output();
    return run;
  }

  service::testing_fakes::Device device_;
};

TEST_P(StopE2ETest, StartAnsweredAndSigtermEndsTheProcess) {
  const StuckScripts& s = GetParam();
  auto emu = dm::Emulator::Start("127.0.0.1:0");
  ASSERT_TRUE(emu.ok());
  const int udp = testsupport::FreeUdpPort();
  testsupport::TempDir dir;
  dir.Write("config.yaml",
            "serviceId: s1\nproject: p1\ndriver: {id: d1, name: n1}\n"
            "server: {port: " +
                std::to_string(udp) +
                ", parseTimeout: 0s}\n"
                "script: {timerTimeout: 0s}\n" +
                testsupport::MqttSection() + "driverGrpc: {host: 127.0.0.1, port: " + std::to_string((*emu)->port()) +
                ", waitTime: 200ms, timeout: " + kRequestTimeout + "}\n");
  testsupport::Process p({testsupport::DriverBinary(), "--config", dir.path()},
                         {{"CONFIG_PORT", std::nullopt}, {"MQ.MQTT.PASSWORD", std::nullopt}});
  ASSERT_TRUE((*emu)->WaitStreams(7, 20s)) << p.Output();
  const std::string instance = Instance(s);
  constexpr const char* kStarted = R"({"code":200,"error":"","result":null})";

  auto first = (*emu)->StartDriver(instance);
  ASSERT_TRUE(first.ok());
  ASSERT_EQ((*emu)->WaitReply(*first, 20s).value_or(""), kStarted) << p.Output();
  const std::string run = GetStuck(**emu, udp, s, p);

  // (a) The next start ends the stuck runs and is answered, well inside its deadline.
  auto second = (*emu)->StartDriver(instance);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ((*emu)->WaitReply(*second, 20s).value_or("no reply"), kStarted) << p.Output();
  if (s.command) {
    // The stopped command fails as a stopped script.
    const auto reply = nlohmann::json::parse((*emu)->WaitReply(run, 20s).value_or("{}"));
    EXPECT_EQ(reply.value("code", 0), 400) << reply;
    EXPECT_NE(reply.value("error", "").find("执行指令脚本失败"), std::string::npos) << reply;
    EXPECT_NE(reply.value("error", "").find("脚本运行被中止"), std::string::npos) << reply;
  }

  // (b) Stuck again under the new start; SIGTERM ends the process cleanly.
  GetStuck(**emu, udp, s, p);
  p.Signal(SIGTERM);
  const testsupport::Exit e = p.Wait(20s);
  EXPECT_EQ(e.signal, 0) << e.out << e.err;
  EXPECT_EQ(e.code, 0) << e.out << e.err;
}

INSTANTIATE_TEST_SUITE_P(Scripts, StopE2ETest,
                         ::testing::Values(StuckScripts{"LoopingParse", true, false, false},
                                           StuckScripts{"SleepingCommand", false, true, false},
                                           StuckScripts{"LoopingTimer", false, false, true},
                                           StuckScripts{"AllThree", true, true, true}),
                         [](const ::testing::TestParamInfo<StuckScripts>& i) { return std::string(i.param.name); });

// A normal stop of a driver that serves the driver manager: the streams it
// closes itself are no errors, so the log holds no ERROR record.
TEST(StopLogTest, ANormalStopLogsNoError) {
  auto emu = dm::Emulator::Start("127.0.0.1:0");
  ASSERT_TRUE(emu.ok());
  const int udp = testsupport::FreeUdpPort();
  testsupport::TempDir dir;
  dir.Write("config.yaml",
            "serviceId: s1\nproject: p1\ndriver: {id: d1, name: n1}\nserver: {port: " + std::to_string(udp) + "}\n" +
                testsupport::MqttSection() + "driverGrpc: {host: 127.0.0.1, port: " + std::to_string((*emu)->port()) +
                ", waitTime: 200ms}\n");
  testsupport::Process p({testsupport::DriverBinary(), "--config", dir.path()},
                         {{"CONFIG_PORT", std::nullopt}, {"MQ.MQTT.PASSWORD", std::nullopt}});
  ASSERT_TRUE((*emu)->WaitStreams(7, 20s)) << p.Output();
  auto started = (*emu)->StartDriver(nlohmann::json{
      {"device", {{"settings", {{"parseHandler", "function handler(client, data) { return []; }"}}}}},
      {"tables",
       nlohmann::json::array()}}.dump());
  ASSERT_TRUE(started.ok());
  ASSERT_EQ((*emu)->WaitReply(*started, 20s).value_or(""), R"({"code":200,"error":"","result":null})") << p.Output();
  p.Signal(SIGTERM);
  const testsupport::Exit e = p.Wait(20s);
  EXPECT_EQ(e.code, 0) << e.out << e.err;
  EXPECT_NE(e.out.find("stream closed by this driver"), std::string::npos) << e.out;
  EXPECT_EQ(e.out.find(R"("level":"ERROR")"), std::string::npos) << e.out;
  EXPECT_EQ(e.err.find("ERROR"), std::string::npos) << e.err;
}

}  // namespace
