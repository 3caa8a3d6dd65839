// The driver object under concurrent requests: a start or stop request is
// answered while slow commands keep arriving, and while a command script
// sleeps with no deadline at all; a refused start leaves commands alone.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "logger/memory_sink.h"
#include "scriptenv/vm.h"
#include "service/fakes.h"
#include "service/udp_driver.h"
#include "support/process.h"
#include "support/wait.h"

namespace service {
namespace {

using testing_fakes::Device;
using testing_fakes::FakeApp;

std::string Config(int devicePort) {
  nlohmann::json t = {
      {"id", "t1"},
      {"devices", {{{"id", "d1"}, {"device", {{"settings", {{"host", "127.0.0.1"}, {"port", devicePort}}}}}}}}};
  t["device"]["settings"]["commandHandler"] =
      "function handler(client, serialNo, table, deviceId, deviceIp, devicePort, command) {"
      "  apilib.SleepMill(100); return Buffer.from([1]); }";
  nlohmann::json j = {{"device", {{"settings", {{"parseHandler", "function handler(c, d) { return []; }"}}}}},
                      {"tables", {t}}};
  return j.dump();
}

// Four threads each send a command that takes 100 ms, one after another, so
// that at every moment some command holds the driver's shared lock. Each
// writer operation must be answered while that flow goes on: the flow ends
// by itself only after 20 s.
TEST(DriverTest, StartAndStopAreAnsweredDuringAFlowOfSlowCommands) {
  auto sink = std::make_shared<logger::testing::MemorySink>();
  logger::SetDefault(logger::testing::MakeLogger(sink, true, {}, logger::InfoLevel));
  FakeApp app;
  Device device;
  auto driver = NewUDPDriver(testsupport::FreeUdpPort());
  const std::string config = Config(device.port());
  ASSERT_TRUE(driver->Start(core::Context(), app, config).ok());

  const struct {
    const char* name;
    std::function<core::Status()> op;
  } writers[] = {
      {"start", [&] { return driver->Start(core::Context(), app, config); }},
      {"stop", [&] { return driver->Stop(core::Context(), app); }},
  };
  for (const auto& w : writers) {
    std::atomic<bool> answered{false};
    std::atomic<int> commands{0};
    std::atomic<bool> flow_ran_out{false};
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    std::vector<std::thread> flow;
    for (int i = 0; i < 4; ++i) {
      flow.emplace_back([&, i] {
        // Staggered, so that one command is always running: the pace of the
        // load, not a wait for an outcome.
        std::this_thread::sleep_for(std::chrono::milliseconds(25 * i));
        while (!answered) {
          if (std::chrono::steady_clock::now() > until) {
            flow_ran_out = true;
            return;
          }
          (void)driver->Run(core::Context(), app,
                            sdk::Command{"t1", "d1", "s-1", R"({"id":"c1","name":"x","ops":[]})"});
          ++commands;
        }
      });
    }
    const bool flowing = testsupport::Eventually([&] { return commands >= 8; });
    const auto st = flowing ? w.op() : core::Error("the flow of commands did not start");
    answered = true;
    for (auto& t : flow) t.join();
    ASSERT_TRUE(flowing) << w.name;
    EXPECT_TRUE(st.ok()) << w.name << ": " << st.message();
    EXPECT_FALSE(flow_ran_out) << w.name << " waited for the commands to stop";
  }
  (void)driver->Stop(core::Context(), app);
}

// A command whose script sleeps for an hour, under a token without deadline:
// only the start or stop can end it. The command fails as a stopped script;
// the next command runs normally.
TEST(DriverTest, StartAndStopEndACommandScriptThatSleeps) {
  auto sink = std::make_shared<logger::testing::MemorySink>();
  logger::SetDefault(logger::testing::MakeLogger(sink, true, {}, logger::InfoLevel));
  FakeApp app;
  Device device;
  auto driver = NewUDPDriver(testsupport::FreeUdpPort());
  nlohmann::json config = nlohmann::json::parse(Config(device.port()));
  config["tables"][0]["device"]["settings"]["commandHandler"] =
      "function handler(client, serialNo, table, deviceId, deviceIp, devicePort, command) {"
      "  client.send(deviceIp, devicePort, Buffer.from(command.name));"
      "  if (command.name === 'stuck') apilib.SleepMill(3600000);"
      "  return Buffer.from([1]); }";
  const auto command = [](const char* name) {
    return sdk::Command{"t1", "d1", "s-1", nlohmann::json{{"id", "c1"}, {"name", name}}.dump()};
  };

  const struct {
    const char* name;
    std::function<core::Status()> op;
  } writers[] = {
      {"start", [&] { return driver->Start(core::Context(), app, config.dump()); }},
      {"stop", [&] { return driver->Stop(core::Context(), app); }},
  };
  for (const auto& w : writers) {
    SCOPED_TRACE(w.name);
    ASSERT_TRUE(driver->Start(core::Context(), app, config.dump()).ok());
    core::Result<sdk::ResultValue> stuck = core::Error("not run");
    std::thread runner([&] { stuck = driver->Run(core::Context(), app, command("stuck")); });
    const auto [sent, from] = device.Receive(std::chrono::seconds(20));  // the script is in its sleep
    EXPECT_EQ(std::string(sent.begin(), sent.end()), "stuck");
    const core::Status st = w.op();  // waits for the command's end
    runner.join();
    EXPECT_TRUE(st.ok()) << st.message();
    ASSERT_FALSE(stuck.ok());
    EXPECT_EQ(stuck.status().message(), "执行指令脚本失败, " + std::string(scriptenv::kRunInterruptedText));
    ASSERT_TRUE(driver->Start(core::Context(), app, config.dump()).ok());
    const auto next = driver->Run(core::Context(), app, command("next"));
    EXPECT_TRUE(next.ok()) << next.status().message();
    // What reaches the device next is the next command's: the stopped one sent no datagram.
    const auto [after, port] = device.Receive(std::chrono::seconds(20));
    EXPECT_EQ(std::string(after.begin(), after.end()), "next");
    EXPECT_EQ(device.Receive(std::chrono::seconds(20)).first, std::vector<uint8_t>{1});
  }
  (void)driver->Stop(core::Context(), app);
}

// A start request that is refused (its parse script does not compile) does
// not touch the running configuration: a command whose script is running
// finishes normally.
TEST(DriverTest, RefusedStartLeavesACommandInFlightAlone) {
  auto sink = std::make_shared<logger::testing::MemorySink>();
  logger::SetDefault(logger::testing::MakeLogger(sink, true, {}, logger::InfoLevel));
  FakeApp app;
  Device device;
  auto driver = NewUDPDriver(testsupport::FreeUdpPort());
  nlohmann::json config = nlohmann::json::parse(Config(device.port()));
  config["tables"][0]["device"]["settings"]["commandHandler"] =
      "function handler(client, serialNo, table, deviceId, deviceIp, devicePort, command) {"
      "  client.send(deviceIp, devicePort, Buffer.from('busy'));"
      "  apilib.SleepMill(300);"
      "  return Buffer.from([1]); }";
  ASSERT_TRUE(driver->Start(core::Context(), app, config.dump()).ok());
  nlohmann::json broken = config;
  broken["device"]["settings"]["parseHandler"] = "function handler( {";

  core::Result<sdk::ResultValue> ran = core::Error("not run");
  std::thread runner([&] {
    ran = driver->Run(core::Context(), app, sdk::Command{"t1", "d1", "s-1", R"({"id":"c1","name":"x","ops":[]})"});
  });
  EXPECT_EQ(device.Receive(std::chrono::seconds(20)).first, std::vector<uint8_t>({'b', 'u', 's', 'y'}));
  const auto st = driver->Start(core::Context(), app, broken.dump());  // while the script sleeps
  runner.join();
  EXPECT_EQ(st.message().rfind("解析数据处理脚本失败, ", 0), 0u) << st.message();
  EXPECT_TRUE(ran.ok()) << ran.status().message();
  EXPECT_EQ(device.Receive(std::chrono::seconds(20)).first, std::vector<uint8_t>{1});
  (void)driver->Stop(core::Context(), app);
}

}  // namespace
}  // namespace service
