// The counters move with real traffic: datagrams through the receive path
// of a running driver, parse scripts that fail or overrun their limit,
// datagrams the kernel drops while the script is busy, commands and timers.
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "logger/memory_sink.h"
#include "sdk/driver/config.h"
#include "sdk/metrics/exposition.h"
#include "service/fakes.h"
#include "service/udp_driver.h"
#include "support/process.h"

namespace metrics {
namespace {

using service::testing_fakes::Device;
using service::testing_fakes::FakeApp;
using testing::Now;
using testing::WaitFor;

// One table "t1" with device "dev-1" (custom id "d1"), tag "temp"; the
// device's host and port are those of `devicePort`.
std::string Config(const std::string& parse, int devicePort = 0, const std::string& command = "",
                   const std::vector<nlohmann::json>& timers = {}) {
  // With `devicePort` left at 0 the device is configured without host or port; tests that only
  // send datagrams to the driver need neither.
  nlohmann::json settings = {{"customID", "d1"}, {"timers", timers}};
  if (devicePort > 0) {
    settings["host"] = "127.0.0.1";
    settings["port"] = devicePort;
  }
  // The brace depth matters to nlohmann::json: a list of key-value pairs becomes an object, so
  // `tags` and `devices` need one more level to become arrays holding a single object.
  nlohmann::json t = {{"id", "t1"},
                      {"device", {{"tags", {{{"id", "temp"}}}}}},
                      {"devices", {{{"id", "dev-1"}, {"device", {{"settings", settings}}}}}}};
  // An empty `command` leaves the key out altogether. Indexing adds `settings` beside the `tags`
  // already in the table's `device` object.
  if (!command.empty()) t["device"]["settings"]["commandHandler"] = command;
  nlohmann::json j = {{"device", {{"settings", {{"parseHandler", parse}, {"writeTimeout", 500}}}}}, {"tables", {t}}};
  return j.dump();
}

// The first byte of a datagram picks the run's fate: 0xEE throws, 0xDD loops until the parse limit
// ends it, 0xCC holds the script for 800 ms, and other values such as 0x01 give one point whose
// `temp` is the datagram's length.
const char* kParse = R"(
function handler(client, data) {
  if (data[0] === 0xEE) throw new Error('bad frame');
  if (data[0] === 0xDD) for (;;) {}
  if (data[0] === 0xCC) apilib.SleepMill(800);
  return [{id: 'd1', values: {temp: data.length}}];
})";

// Spells out the series with its labels, so Runs("parse", "ok") gives
// udp_driver_script_runs_total{kind="parse",outcome="ok"}.
std::string Runs(const char* kind, const char* outcome) {
  return std::string("udp_driver_script_runs_total{kind=\"") + kind + "\",outcome=\"" + outcome + "\"}";
}

// Totals outlive a single driver, so the tests take a reading before the traffic and compare
// differences, not absolute values.
class TrafficTest : public ::testing::Test {
 protected:
  TrafficTest() { logger::SetDefault(logger::testing::MakeLogger(sink_, true, {}, logger::InfoLevel)); }
  ~TrafficTest() override {
    // A test that has already stopped and reset its driver leaves the pointer null. Otherwise the
    // driver is stopped here, while `app_`, which Stop is given, still exists.
    if (driver_) (void)driver_->Stop(core::Context(), app_);
  }
  // Returns void because ASSERT_TRUE needs it; a failed assertion leaves this method only, not the
  // calling test. Each call uses the same `port_`, so an earlier driver has to be gone before the
  // next Start.
  void Start(const std::string& config, service::ServerOptions options = {}, service::DriverSettings settings = {}) {
    driver_ = service::NewUDPDriver(port_, options, std::move(settings));
    auto st = driver_->Start(core::Context(), app_, config);
    ASSERT_TRUE(st.ok()) << st.message();
  }

  std::shared_ptr<logger::testing::MemorySink> sink_ = std::make_shared<logger::testing::MemorySink>();
  FakeApp app_;
  int port_ = testsupport::FreeUdpPort();
  // Declared last and so destroyed first, before the app and the log sink.
  std::shared_ptr<service::UdpDriver> driver_;
};

TEST_F(TrafficTest, DatagramsAndBytesCountWhatArrived) {
  Start(Config(kParse));
  const double n0 = Now("udp_driver_datagrams_received_total");
  const double b0 = Now("udp_driver_received_bytes_total");
  const double ok0 = Now(Runs("parse", "ok"));
  const double h0 = Now("udp_driver_script_run_seconds_count{kind=\"parse\"}");
  Device dev;
  // Adds up to 10,718 bytes over five datagrams, so a count of datagrams cannot pass for a count
  // of bytes. The fill byte 0x01 keeps every run on the script's normal path.
  const std::vector<size_t> sizes = {1, 17, 300, 1400, 9000};
  size_t bytes = 0;
  for (size_t n : sizes) {
    dev.SendTo(port_, std::vector<uint8_t>(n, 0x01));
    bytes += n;
  }
  ASSERT_TRUE(app_.WaitFor(sizes.size()));  // each datagram is counted before it is parsed
  EXPECT_EQ(Now("udp_driver_datagrams_received_total") - n0, sizes.size());
  EXPECT_EQ(Now("udp_driver_received_bytes_total") - b0, bytes);
  EXPECT_EQ(Now(Runs("parse", "ok")) - ok0, sizes.size());
  // A histogram's `_count` grows by one per observation, so each run must have been timed exactly
  // once.
  EXPECT_EQ(Now("udp_driver_script_run_seconds_count{kind=\"parse\"}") - h0, sizes.size());
  EXPECT_GT(Now("udp_driver_script_engine_bytes"), 100 * 1024);  // the parse engine and its libraries
}

TEST_F(TrafficTest, FailedAndOverrunParseRunsAreCountedApart) {
  service::ServerOptions options;
  // This limit is what ends the endless loop of 0xDD. The "ok" case right after a timeout shows
  // that the script can still run once a run was cut off.
  options.parse_timeout = std::chrono::milliseconds(200);
  Start(Config(kParse), options);
  struct Case {
    uint8_t first;
    const char* outcome;
  } cases[] = {{0xEE, "failed"}, {0xDD, "timeout"}, {0x01, "ok"}, {0xDD, "timeout"}, {0xEE, "failed"}};
  Device dev;
  for (const auto& c : cases) {
    std::map<std::string, double> before;
    for (const char* o : {"ok", "failed", "timeout"}) before[o] = Now(Runs("parse", o));
    dev.SendTo(port_, {c.first, 0x00});
    // Waiting for the expected series first makes sure the run is over before the other outcomes
    // are checked for staying put.
    ASSERT_EQ(WaitFor(Runs("parse", c.outcome), before[c.outcome] + 1), before[c.outcome] + 1) << c.outcome;
    for (const char* o : {"ok", "failed", "timeout"}) {
      EXPECT_EQ(Now(Runs("parse", o)) - before[o], std::string(o) == c.outcome ? 1 : 0) << c.outcome << " " << o;
    }
  }
}

// A run that gives no point is told apart by why: the script gave nothing
// usable (rejected) or named only devices that are not configured.
TEST_F(TrafficTest, RejectedFramesAndUnknownDevicesAreNotCountedOk) {
  // Case 4 names a known id under a table that is not configured, and case 5 a known device with
  // an unknown tag: the first counts as an unknown device, the second as rejected. In case 8 one
  // usable point out of two is enough for "ok".
  Start(Config(R"(
function handler(client, data) {
  switch (data[0]) {
    case 1: return [];
    case 2: return undefined;
    case 3: return [{id: 'nobody', values: {temp: 1}}];
    case 4: return [{id: 'd1', table: 'elsewhere', values: {temp: 1}}];
    case 5: return [{id: 'd1', values: {other: 1}}];
    case 6: return [{id: 'd1'}];
    case 7: return {id: 'd1', values: {temp: 1}};
    case 8: return [{id: 'nobody', values: {temp: 1}}, {id: 'd1', values: {temp: 2}}];
    default: throw new Error('bad frame');
  }
})"));
  struct Case {
    uint8_t first;
    const char* outcome;
  } cases[] = {{1, "rejected"},       {2, "rejected"}, {3, "unknown_device"},
               {4, "unknown_device"}, {5, "rejected"}, {6, "rejected"},
               {7, "rejected"},       {8, "ok"},       {9, "failed"}};
  const char* const outcomes[] = {"ok", "failed", "timeout", "rejected", "unknown_device"};
  Device dev;
  for (const auto& c : cases) {
    std::map<std::string, double> before;
    for (const char* o : outcomes) before[o] = Now(Runs("parse", o));
    dev.SendTo(port_, {c.first});
    ASSERT_EQ(WaitFor(Runs("parse", c.outcome), before[c.outcome] + 1), before[c.outcome] + 1)
        << int(c.first) << " " << c.outcome;
    for (const char* o : outcomes) {
      EXPECT_EQ(Now(Runs("parse", o)) - before[o], std::string(o) == c.outcome ? 1 : 0) << int(c.first) << " " << o;
    }
  }
  // Commands and timers have no such outcomes.
  EXPECT_EQ(Now(Runs("command", "rejected")), -1);
  // -1 is the reading for a series that does not exist, while one that exists but never counted
  // reads 0, which is what the next check accepts.
  EXPECT_EQ(Now(Runs("timer", "unknown_device")), -1);
  EXPECT_GE(Now(Runs("timer", "timeout")), 0);
}

TEST_F(TrafficTest, KernelDropsWhileTheScriptIsBusyAreCounted) {
  service::ServerOptions options;
  options.read_buffer = 4096;  // the smallest buffer the kernel grants: a few datagrams
  // Well above the 0.8 s sleep, so the script is not cut short and stays busy during the burst.
  options.parse_timeout = std::chrono::seconds(5);
  Start(Config(kParse), options);
  const double d0 = Now("udp_driver_socket_drops_total");
  Device dev;
  const double n0 = Now("udp_driver_datagrams_received_total");
  dev.SendTo(port_, {0xCC});  // the script sleeps 0.8 s on this one
  // The burst must not start before the driver has taken the sleeping datagram off the socket.
  // After that, 200 datagrams of 1,000 bytes, 200,000 bytes of payload, meet a 4,096-byte buffer
  // request.
  ASSERT_GE(WaitFor("udp_driver_datagrams_received_total", n0 + 1), n0 + 1);
  for (int i = 0; i < 200; ++i) dev.SendTo(port_, std::vector<uint8_t>(1000, 0x01));
  const double d1 = WaitFor("udp_driver_socket_drops_total", d0 + 1);
  EXPECT_GE(d1 - d0, 100);  // far more than the buffer holds were sent while the script slept
  (void)driver_->Stop(core::Context(), app_);
  driver_.reset();
  // At least, not equal: drops noticed after `d1` was read may still be added.
  EXPECT_GE(Now("udp_driver_socket_drops_total"), d1);  // the closed socket's drops stay in the total
}

TEST_F(TrafficTest, CommandsCountByOutcome) {
  Device device;
  Start(Config(kParse, device.port(),
               "function handler(client, serialNo, table, deviceId, ip, port, command) {"
               "  if (command.name === 'boom') throw new Error('no');"
               "  if (command.name === 'slow') apilib.SleepMill(60000);"
               "  return Buffer.from([1, 2]); }"));
  struct Case {
    const char* command;
    std::chrono::milliseconds deadline;
    const char* outcome;
    const char* script;  // the command script's run outcome; nullptr: it does not run
  } cases[] = {
      {R"({"id":"c1","name":"go","ops":[]})", std::chrono::seconds(10), "sent", "ok"},
      {R"({"id":"c2","name":"boom","ops":[]})", std::chrono::seconds(10), "failed", "failed"},
      {R"({"id":"c3","name":"slow","ops":[]})", std::chrono::milliseconds(200), "failed", "timeout"},
      {R"(not json)", std::chrono::seconds(10), "rejected", nullptr},
  };
  for (const auto& c : cases) {
    std::map<std::string, double> before;
    for (const char* o : {"sent", "failed", "rejected"}) {
      before[o] = Now(std::string("udp_driver_commands_total{outcome=\"") + o + "\"}");
    }
    // The prefix keeps the two families apart in one map, since both have an outcome called
    // "failed".
    for (const char* o : {"ok", "failed", "timeout"}) before[std::string("script ") + o] = Now(Runs("command", o));
    // For "slow" the 200 ms deadline expires long before the script's 60 s sleep ends, which makes
    // the script run a "timeout" and the command "failed".
    auto [ctx, cancel] = core::Context().ChildFor(c.deadline);
    (void)driver_->Run(ctx, app_, sdk::Command{"t1", "dev-1", "s-1", c.command});
    cancel();
    for (const char* o : {"sent", "failed", "rejected"}) {
      // Read without waiting, so the command has to be counted by the time Run returns.
      EXPECT_EQ(Now(std::string("udp_driver_commands_total{outcome=\"") + o + "\"}") - before[o],
                std::string(o) == c.outcome ? 1 : 0)
          << c.command << " " << o;
    }
    for (const char* o : {"ok", "failed", "timeout"}) {
      // With a null `script` the expected change is 0 for all three outcomes: text that is not
      // JSON is turned away before the script runs.
      EXPECT_EQ(Now(Runs("command", o)) - before[std::string("script ") + o],
                c.script != nullptr && std::string(o) == c.script ? 1 : 0)
          << c.command << " script " << o;
    }
  }
}

TEST_F(TrafficTest, TimerRunsCountByOutcome) {
  service::DriverSettings near;
  // Ends the endless loop of the third case after 200 ms instead of leaving the test to wait for a
  // default limit.
  near.timer_timeout = std::chrono::milliseconds(200);
  struct Case {
    const char* script;
    const char* outcome;
  } cases[] = {
      {"function handler(client, device) { client.send(Buffer.from([1])); }", "ok"},
      {"function handler(client, device) { throw new Error('poll failed'); }", "failed"},
      {"function handler(client, device) { for (;;) {} }", "timeout"},
  };
  Device device;
  for (const auto& c : cases) {
    const std::string series = std::string("udp_driver_timer_runs_total{outcome=\"") + c.outcome + "\"}";
    // Both readings come before Start, because the timer fires every 100 ms from then on and an
    // early run would be missed.
    const double t0 = Now(series);
    const double s0 = Now(Runs("timer", c.outcome));
    Start(Config(kParse, device.port(), "",
                 {{{"enabled", true}, {"name", "poll"}, {"cron", "100ms"}, {"script", c.script}}}),
          {}, near);
    // Two runs, not one, prove that the timer keeps firing after a run that failed or timed out.
    // EXPECT instead of ASSERT lets the loop go on to stop this driver and try the next case.
    EXPECT_GE(WaitFor(series, t0 + 2), t0 + 2) << c.outcome;
    (void)driver_->Stop(core::Context(), app_);
    driver_.reset();
    // Checked after Stop and with a lower bound, as more than two runs may have happened by then.
    EXPECT_GE(Now(Runs("timer", c.outcome)) - s0, 2) << c.outcome;
  }
}

}  // namespace
}  // namespace metrics
