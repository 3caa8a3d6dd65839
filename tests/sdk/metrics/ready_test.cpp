// Readiness of a running app over HTTP: it follows a real broker of the
// test's own (stopped and started again) and the driver-manager streams of
// the emulator; the matching gauges and the health-check counter move too.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "dm_emulator/emulator.h"
#include "logger/memory_sink.h"
#include "sdk/driver/app.h"
#include "sdk/metrics/exposition.h"
#include "support/broker.h"
#include "support/process.h"
#include "support/test_driver.h"

namespace sdk {
namespace {

using namespace std::chrono_literals;

using Broker = testsupport::TestBroker;
using testsupport::Eventually;

// Status 0 stands for a request that got no response at all, so it equals no real HTTP status.
struct Reply {
  int status = 0;
  std::string body;
};

// The steps build on each other: broker only, then the streams too, then each side taken away in
// turn. Both sides are up before either is stopped, so each 503 has one known cause.
TEST(ReadyTest, ReadinessFollowsTheBrokerAndTheStreams) {
  auto sink = std::make_shared<logger::testing::MemorySink>();
  logger::SetDefault(logger::testing::MakeLogger(sink, true, {}, logger::InfoLevel));
  Broker broker;
  ASSERT_TRUE(broker.Start());
  auto emu = dm::Emulator::Start("127.0.0.1:0");
  ASSERT_TRUE(emu.ok());

  Config cfg;
  cfg.ServiceID = "s1";
  cfg.Project = "p1";
  cfg.Driver = {"d1", "n1"};
  cfg.Log.Output = "stderr";
  cfg.MQ.Type = "mqtt";
  cfg.MQ.MQTT.Host = "127.0.0.1";
  cfg.MQ.MQTT.Port = broker.port();
  cfg.MQ.MQTT.ConnectTimeout = 2;
  cfg.MQ.MQTT.KeepAlive = 2;
  // Keeps the pauses between reconnects short, so that the restarted broker is found within the
  // waits below.
  cfg.MQ.Reconnect.Max = 500ms;
  cfg.DriverGrpc.Host = "127.0.0.1";
  cfg.DriverGrpc.Port = (*emu)->port();
  cfg.DriverGrpc.WaitTime = 100ms;
  cfg.DriverGrpc.Timeout = 10s;
  cfg.DriverGrpc.Limit = 100;
  cfg.DriverGrpc.Health = {2s, 1};
  cfg.Metrics = {true, "127.0.0.1", 0};
  auto app = AppImpl::Create(cfg);
  ASSERT_TRUE(app.ok()) << app.status().message();
  // Sets the memory sink again, so that later logging goes there whatever default logger Create
  // left behind.
  logger::SetDefault(logger::testing::MakeLogger(sink, true, {}, logger::InfoLevel));
  const int port = (*app)->MetricsPort();
  ASSERT_GT(port, 0);
  httplib::Client http("127.0.0.1", port);
  auto get = [&](const char* path) {
    auto r = http.Get(path);
    return r ? Reply{r->status, r->body} : Reply{};
  };
  // Each call is a fresh scrape over HTTP; a failed request has an empty body and reads as -1.
  auto metric = [&](const std::string& series) { return metrics::testing::Sample(get("/metrics").body, series); };
  const std::string connected = R"(udp_driver_mq_connected{transport="mqtt"})";

  // The broker is there, the driver manager not yet.
  EXPECT_EQ(get("/healthz").status, 200);
  // There is no wait here, so the broker connection has to be up by the time Create returns. The
  // streams are then the only reason listed.
  Reply r = get("/readyz");
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.body, "not ready\ndriver manager: 0 of 7 request streams open\n");
  EXPECT_EQ(metric(connected), 1);
  EXPECT_EQ(metric("udp_driver_manager_streams"), 0);

  const std::string serving = R"(udp_driver_manager_health_checks_total{verdict="serving"})";
  // Read before StartClient, so that the first health check after it already counts as an
  // increase.
  const double serving0 = metric(serving);
  auto driver = std::make_shared<testsupport::TestDriver>();
  (*app)->StartClient(driver);
  EXPECT_TRUE(Eventually([&] { return get("/readyz").status == 200; })) << get("/readyz").body;
  EXPECT_EQ(get("/readyz").body, "ready\n");
  EXPECT_EQ(metric("udp_driver_manager_streams"), 7);
  EXPECT_TRUE(Eventually([&] { return metric(serving) > serving0; }));

  // Broker gone: not ready, and ready again once it is back.
  broker.Stop();
  EXPECT_TRUE(Eventually([&] { return get("/readyz").status == 503; }));
  // Only the broker is named: losing it must leave the request streams open.
  EXPECT_EQ(get("/readyz").body, "not ready\nmessage broker (mqtt): not connected\n");
  EXPECT_EQ(metric(connected), 0);
  // The app still dials the port it was configured with, so the broker has to come back on that
  // one.
  ASSERT_TRUE(broker.Start());
  EXPECT_TRUE(Eventually([&] { return get("/readyz").status == 200; })) << get("/readyz").body;
  EXPECT_EQ(metric(connected), 1);

  // Driver manager gone: its streams close.
  (*emu)->Stop();
  EXPECT_TRUE(Eventually([&] { return get("/readyz").status == 503; }));
  r = get("/readyz");
  // The streams need not all close at the same moment, so neither the text nor the gauge is held
  // to an exact number, only to fewer than 7.
  EXPECT_NE(r.body.find("request streams open"), std::string::npos) << r.body;
  EXPECT_LT(metric("udp_driver_manager_streams"), 7);

  (*app)->Shutdown(*driver, SIGTERM);
  // A refused connection gives status 0 here, which passes as well as any answer other than 200.
  EXPECT_FALSE(get("/healthz").status == 200);  // the endpoint closes with the driver
}

}  // namespace
}  // namespace sdk
