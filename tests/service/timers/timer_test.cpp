// Device timers through the driver object over real loopback UDP: the device
// side is a test socket. The schedules run on a manual clock the tests move;
// the scripts' own sleeps and the run time limit are real time.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "core/clock.h"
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

nlohmann::json Timer(const std::string& name, const std::string& cron, const std::string& script, bool enabled = true) {
  return {{"enabled", enabled}, {"name", name}, {"cron", cron}, {"script", script}};
}

// One table with the given devices (id, host, port, timers).
std::string Config(const std::vector<nlohmann::json>& devices) {
  nlohmann::json t = {{"id", "t1"}, {"devices", nlohmann::json(devices)}};
  nlohmann::json j = {{"device", {{"settings", {{"parseHandler", "function handler() { return []; }"}}}}},
                      {"tables", nlohmann::json::array({t})}};
  return j.dump();
}

nlohmann::json Dev(const std::string& id, int port, const std::vector<nlohmann::json>& timers,
                   const std::string& host = "127.0.0.1") {
  return {
      {"id", id},
      {"device",
       {{"settings", {{"customID", "C-" + id}, {"host", host}, {"port", port}, {"timers", nlohmann::json(timers)}}}}}};
}

class TimerTest : public ::testing::Test {
 protected:
  TimerTest() {
    logger::SetDefault(logger::testing::MakeLogger(sink_, true, {}, logger::DebugLevel));
    driver_ = NewUDPDriver(testsupport::FreeUdpPort(), {}, Settings());
  }
  // The driver's settings with the test's clock.
  DriverSettings Settings() {
    DriverSettings s;
    s.clock = &clock_;
    return s;
  }
  ~TimerTest() override { (void)driver_->Stop(core::Context(), app_); }
  void Start(const std::string& config) {
    auto st = driver_->Start(core::Context(), app_, config);
    ASSERT_TRUE(st.ok()) << st.message();
  }
  int Count(const std::string& text) {
    int n = 0;
    for (const auto& r : sink_->records()) n += r.find(text) != std::string::npos;
    return n;
  }
  bool WaitLogged(const std::string& text, int times = 1) {
    return testsupport::Eventually([&] { return Count(text) >= times; });
  }
  // Moves the clock past every wait the timers begin until `text` is logged
  // `times` times.
  bool PassUntilLogged(const std::string& text, int times) {
    return testsupport::PassWaitsUntil(clock_, [&] { return Count(text) >= times; });
  }

  std::shared_ptr<logger::testing::MemorySink> sink_ = std::make_shared<logger::testing::MemorySink>();
  FakeApp app_;
  core::ManualClock clock_;  // outlives the drivers
  std::shared_ptr<UdpDriver> driver_;
  Device device_;
};

TEST_F(TimerTest, ScriptStateGrowsPerRunAndSeesTheDevice) {
  Start(Config({Dev("d1", device_.port(), {Timer("poll", "100ms", R"(
let n = 0;
function handler(client, device) {
  n++;
  client.send(Buffer.from(JSON.stringify([n, device.tableId, device.id, device.host, device.port])));
})")})}));
  for (int i = 1; i <= 3; ++i) {
    ASSERT_TRUE(clock_.AwaitWaits(i));  // the job waits for its i-th tick
    clock_.Advance(std::chrono::milliseconds(100));
    auto [bytes, from] = device_.Receive();
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()),
              fmt::format(R"([{},"t1","d1","127.0.0.1",{}])", i, device_.port()));
  }
  EXPECT_EQ(Count("启动定时器 'poll' 成功"), 0);  // millisecond timers log no success line
  EXPECT_EQ(Count("启动定时器: 设备表=t1,设备=d1. 成功"), 1);
  // Stop ends the job: ticks that fall due afterwards run nothing.
  ASSERT_TRUE(driver_->Stop(core::Context(), app_).ok());
  ASSERT_TRUE(WaitLogged("stop job"));
  clock_.Advance(std::chrono::seconds(1));
  EXPECT_EQ(device_.Receive(std::chrono::milliseconds(400)).second, 0);
}

TEST_F(TimerTest, TimersThatCannotRunAreLoggedAndLeftOut) {
  const std::string ok = "function handler(c) { c.send(Buffer.from([1])); }";
  Start(Config({
      Dev("d1", device_.port(),
          {Timer("off", "100ms", ok, false), Timer("noscript", "100ms", "  "), Timer("nocron", " ", ok),
           Timer("nohandler", "100ms", "var x = 1;"), Timer("syntax", "100ms", "function handler(c) {\n\tc.send(;\n}"),
           Timer("zero", "0ms", ok), Timer("fivefields", "* * * * *", ok), Timer("cron", "*/30 * * * * *", ok)}),
      Dev("d2", 0, {Timer("noport", "100ms", ok)}),
      Dev("d3", device_.port(), {}),
  }));
  EXPECT_EQ(Count("定时器 'off' 未启用"), 1);
  EXPECT_EQ(Count("定时器 'noscript' 已启用, 但没有配置脚本, 不启用"), 1);
  EXPECT_EQ(Count("定时器 'nocron' 已启用, 但没有配置执行周期, 不启用"), 1);
  EXPECT_EQ(Count("初始化定时器 'nohandler' 失败, 脚本中没有找到 handler 函数"), 1);
  EXPECT_EQ(Count("初始化定时器 'syntax' 失败, 编译脚本失败, SyntaxError: unexpected token in expression: ';' (line 2, "
                  "column 9)"),
            1);
  EXPECT_EQ(Count("初始化定时器 'noport' 失败, 设备未配置目标主机地址或端口号"), 1);
  EXPECT_EQ(Count("解析定时器 'zero' 的执行周期 '0ms' 失败, 无效的执行周期表达式, 周期必须大于 0ms"), 1);
  EXPECT_EQ(Count("启动定时器 'fivefields' 失败, * * * * *: a schedule has 6 fields, seconds first; this one has 5"),
            1);
  EXPECT_EQ(Count("启动定时器 'cron' 成功, 执行周期 '*/30 * * * * *'"), 1);
  EXPECT_EQ(Count("未配置定器时或所有定时器未启用或配置无效"), 1);  // d3
  EXPECT_EQ(driver_->TimerSets(), 3u);
}

TEST_F(TimerTest, FailingRunsAreLoggedAndTheTimerKeepsRunning) {
  Start(Config({Dev("d1", device_.port(),
                    {Timer("bad", "50ms", "function handler(c) { c.send('text'); }"),
                     Timer("empty", "50ms", "function handler(c) { c.send(Buffer.from([1, 2]).slice(1, 1)); }")})}));
  std::pair<std::vector<uint8_t>, int> got{{}, 0};
  ASSERT_TRUE(testsupport::PassWaitsUntil(clock_, [&] {
    if (got.second == 0) got = device_.Receive(std::chrono::milliseconds(0));
    return got.second != 0 && Count("执行定时器 'bad' 失败, Error: 发送的数据不是 Buffer 对象") >= 2;
  }));
  EXPECT_TRUE(got.first.empty());  // an empty datagram arrives
}

TEST_F(TimerTest, CronRunThatFallsDueDuringTheLastOneIsSkipped) {
  Start(Config({Dev("d1", device_.port(),
                    {Timer("slow", "* * * * * *",
                           "let active = 0;\n"
                           "function handler(c) { active++; c.send(Buffer.from([active])); "
                           "apilib.SleepMill(1500); active--; }")})}));
  // The clock passes every second while the first run sleeps, then until a
  // second run has sent.
  std::vector<std::vector<uint8_t>> got;
  ASSERT_TRUE(testsupport::PassWaitsUntil(clock_, [&] {
    if (auto [bytes, from] = device_.Receive(std::chrono::milliseconds(0)); from != 0) got.push_back(bytes);
    return got.size() >= 2;
  }));
  EXPECT_GE(Count("定时器 'slow' 上一次执行尚未结束, 跳过本次执行"), 1);
  for (const auto& bytes : got) {
    ASSERT_EQ(bytes.size(), 1u);
    EXPECT_EQ(bytes[0], 1);  // never two runs in the instance at once
  }
}

TEST_F(TimerTest, RunsEndAtTheTimerTimeLimitAndAtStop) {
  EXPECT_EQ(DriverSettings{}.timer_timeout, std::chrono::seconds(60));  // the configuration's default
  DriverSettings near = Settings();
  near.timer_timeout = std::chrono::milliseconds(200);
  const std::shared_ptr<UdpDriver> defaults = driver_;
  driver_ = NewUDPDriver(testsupport::FreeUdpPort(), {}, near);
  Start(Config({Dev("d1", device_.port(),
                    {Timer("loop", "100ms", "function handler() { for (;;) {} }"),
                     Timer("sleepy", "100ms", "function handler() { apilib.SleepMill(60000); }")})}));
  const std::string timeout(scriptenv::kRunTimeoutText);
  // Each run fails with its error line, and the timers keep running.
  EXPECT_TRUE(PassUntilLogged("执行定时器 'loop' 失败, " + timeout, 2));
  EXPECT_TRUE(PassUntilLogged("执行定时器 'sleepy' 失败, " + timeout, 2));
  ASSERT_TRUE(driver_->Stop(core::Context(), app_).ok());
  ASSERT_TRUE(WaitLogged("stop job", 2));
  driver_ = defaults;

  // Without a near limit, stop ends a run that sleeps.
  Start(Config({Dev(
      "d1", device_.port(),
      {Timer("sleeper", "100ms", "function handler(c) { c.send(Buffer.from([1])); apilib.SleepMill(60000); }")})}));
  ASSERT_TRUE(testsupport::PassWaitsUntil(clock_, [&] {
    return device_.Receive(std::chrono::milliseconds(0)).first.size() == 1;  // the run is asleep now
  }));
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(driver_->Stop(core::Context(), app_).ok());
  EXPECT_TRUE(WaitLogged("执行定时器 'sleeper' 失败, " + std::string(scriptenv::kRunInterruptedText)));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

}  // namespace
}  // namespace service
