// The whole process against the driver-manager emulator: the binary connects,
// answers schema and start requests, turns a datagram into a data message on
// mosquitto and a run request into a datagram for the device; a start request
// it refuses leaves the running configuration serving, and readiness tells
// when nothing runs because a start failed.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <httplib.h>

#include <future>
#include <mutex>
#include <nlohmann/json.hpp>

#include "dm_emulator/emulator.h"
#include "integration/e2e_driver.h"
#include "model/schema.h"
#include "sdk/mq/mq.h"
#include "sdk/mq/mqtt.h"
#include "service/fakes.h"
#include "support/process.h"
#include "support/wait.h"

namespace {

using namespace std::chrono_literals;

// Drives the built binary from outside, with the emulator as its manager and a real MQTT broker as
// its queue. Requests go through the emulator, which returns an id for each, and WaitReply fetches
// the driver's answer to that id. Start must be answered before datagrams are sent, and a reader
// must be subscribed before the datagram whose message it awaits. The first test follows data and
// commands in both directions; the second alternates broken and good starts and compares replies,
// the readiness page and the data that still flows.
TEST(PlatformEndToEndTest, ManagerStartsTheDriverAndDataAndCommandsFlow) {
  auto emu = dm::Emulator::Start("127.0.0.1:0");
  ASSERT_TRUE(emu.ok());
  const int udp = testsupport::FreeUdpPort();
  testsupport::TempDir dir;
  dir.Write("config.yaml", testsupport::DriverConfig(udp, (*emu)->port(), testsupport::MqttSection()));
  testsupport::Process p({testsupport::DriverBinary(), "--config", dir.path()},
                         {{"CONFIG_PORT", std::nullopt}, {"MQ.MQTT.PASSWORD", std::nullopt}});
  ASSERT_TRUE((*emu)->WaitStreams(7, 20s)) << p.Output();

  auto schema = (*emu)->Schema();
  ASSERT_TRUE(schema.ok());
  const auto schemaReply = (*emu)->WaitReply(*schema, 10s);
  ASSERT_TRUE(schemaReply.has_value());
  const auto envelope = nlohmann::json::parse(*schemaReply);
  EXPECT_EQ(envelope["code"], 200);
  EXPECT_EQ(envelope["result"], model::Schema());

  service::testing_fakes::Device device;
  // The instance gets the fake device's port, so the command sent further down arrives at this
  // same socket.
  auto start = (*emu)->StartDriver(testsupport::OneDeviceInstance(device.port()).dump());
  ASSERT_TRUE(start.ok());
  EXPECT_EQ((*emu)->WaitReply(*start, 10s).value_or(""), R"({"code":200,"error":"","result":null})") << p.Output();

  auto reader = mq::NewMQTTClient([] {
    mq::MQTTConfig c;
    c.Host = "127.0.0.1";
    c.Port = testsupport::MqttPort();
    c.Username = "admin";
    c.Password = testsupport::MqttPassword();
    return c;
  }());
  ASSERT_TRUE(reader.ok());
  std::promise<std::string> got;
  // Guards the promise against a second message, on which set_value would throw.
  std::once_flag once;
  ASSERT_TRUE(reader->mq
                  ->Consume(core::Context(), {"data", "p1", "t1", "dev-1"}, -1,
                            [&](const std::string&, const std::vector<std::string>&, std::string_view body) {
                              std::call_once(once, [&] { got.set_value(std::string(body)); });
                            })
                  .ok());
  device.SendTo(udp, {42});
  auto fut = got.get_future();
  ASSERT_EQ(fut.wait_for(10s), std::future_status::ready) << p.Output();
  const auto body = nlohmann::json::parse(fut.get());
  EXPECT_EQ(body["fields"]["v"], 42);

  auto run = (*emu)->Run("t1", "dev-1", "s-9", R"({"id":"c1","name":"open"})");
  ASSERT_TRUE(run.ok());
  EXPECT_EQ((*emu)->WaitReply(*run, 10s).value_or(""), R"({"code":200,"error":"","result":{}})");
  const auto [bytes, from] = device.Receive();
  // The payload is the command's name, "open", taken from the run request above.
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "open");

  // The driver has to exit with 0 while its broker connection is still in use; the reader is
  // closed only afterwards.
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait().code, 0);
  reader->close();
}

// A subscriber of the test broker that keeps the data messages of dev-1.
class DataReader {
 public:
  DataReader() {
    mq::MQTTConfig c;
    c.Host = "127.0.0.1";
    c.Port = testsupport::MqttPort();
    c.Username = "admin";
    c.Password = testsupport::MqttPassword();
    auto conn = mq::NewMQTTClient(c);
    // A constructor can't return a status, so a failed connection leaves ok_ false and conn_ as
    // default-constructed. Tests check ok() before they use the reader.
    if (!conn.ok()) return;
    conn_ = std::move(*conn);
    ok_ = conn_.mq
              ->Consume(core::Context(), {"data", "p1", "t1", "dev-1"}, -1,
                        [this](const std::string&, const std::vector<std::string>&, std::string_view body) {
                          // The callback can run while the test thread is inside Wait, so both
                          // take mu_ around bodies_.
                          std::lock_guard lk(mu_);
                          bodies_.emplace_back(body);
                        })
              .ok();
  }
  ~DataReader() {
    // Closing comes first because the callback holds this: the members are destroyed only after
    // the destructor body. After a failed connection close is unset, hence the test.
    if (conn_.close) conn_.close();
  }
  bool ok() const { return ok_; }
  // The n-th message (from 0), once it has arrived.
  std::optional<nlohmann::json> Wait(size_t n) {
    std::optional<nlohmann::json> out;
    // Polls until more than n messages are there: Wait(1) needs two. Messages are never removed,
    // so an index keeps naming the same message. On timeout the result stays empty.
    testsupport::Eventually([&] {
      std::lock_guard lk(mu_);
      if (bodies_.size() <= n) return false;
      out = nlohmann::json::parse(bodies_[n]);
      return true;
    });
    return out;
  }

 private:
  mq::Connection conn_;
  bool ok_ = false;
  std::mutex mu_;
  std::vector<std::string> bodies_;
};

TEST(PlatformEndToEndTest, RefusedStartKeepsServingAndReadinessSaysWhyNothingRuns) {
  auto emu = dm::Emulator::Start("127.0.0.1:0");
  ASSERT_TRUE(emu.ok());
  const int udp = testsupport::FreeUdpPort();
  const int http = testsupport::FreeTcpPort();
  testsupport::TempDir dir;
  // The metrics section gives the process an HTTP port, and /readyz is read from there.
  dir.Write("config.yaml", testsupport::DriverConfig(
                               udp, (*emu)->port(),
                               testsupport::MqttSection() +
                                   "metrics: {enable: true, host: 127.0.0.1, port: " + std::to_string(http) + "}\n"));
  testsupport::Process p({testsupport::DriverBinary(), "--config", dir.path()},
                         {{"CONFIG_PORT", std::nullopt}, {"MQ.MQTT.PASSWORD", std::nullopt}});
  ASSERT_TRUE((*emu)->WaitStreams(7, 20s)) << p.Output();
  httplib::Client client("127.0.0.1", http);
  // No HTTP response at all gives status 0 and an empty body, so polling can go on while the
  // server isn't answering.
  const auto ready = [&] {
    auto r = client.Get("/readyz");
    return r ? std::make_pair(r->status, r->body) : std::make_pair(0, std::string());
  };
  // Sends a start request and waits for its reply. A missing reply becomes a null JSON value,
  // whose "code" matches neither 200 nor 400, so the check that follows fails.
  const auto start = [&](const nlohmann::json& instance) {
    auto id = (*emu)->StartDriver(instance.dump());
    EXPECT_TRUE(id.ok());
    const auto reply = id.ok() ? (*emu)->WaitReply(*id, 10s) : std::nullopt;
    return reply ? nlohmann::json::parse(*reply) : nlohmann::json();
  };
  nlohmann::json good = testsupport::OneDeviceInstance();
  nlohmann::json broken = good;
  // "[;" is a syntax error in JavaScript, so the script fails when it is parsed, before any
  // datagram arrives.
  broken["device"]["settings"]["parseHandler"] = "function handler(c, d) { return [; }";

  // The first start fails: nothing runs, and readiness says why.
  auto reply = start(broken);
  EXPECT_EQ(reply["code"], 400) << reply.dump();
  // rfind with position 0 can match only at the start, so this is a prefix test; the rest of the
  // engine's message is left open.
  EXPECT_EQ(reply["error"].get<std::string>().rfind("解析数据处理脚本失败, SyntaxError", 0), 0u) << reply.dump();
  // Ends inside the parenthesis because the remainder of the engine's message isn't pinned.
  const std::string line = "driver: not running (last start failed: 解析数据处理脚本失败, SyntaxError";
  // Polled rather than read once, so readiness may change a little after the reply.
  EXPECT_TRUE(testsupport::Eventually([&] { return ready().second.find(line) != std::string::npos; }))
      << ready().second;
  auto [status, body] = ready();
  EXPECT_EQ(status, 503);
  EXPECT_EQ(body.rfind("not ready\n" + line, 0), 0u) << body;

  // A good start: ready, and its script serves.
  DataReader reader;
  // Subscribed before the good start, so the first data message is index 0.
  ASSERT_TRUE(reader.ok());
  reply = start(good);
  EXPECT_EQ(reply["code"], 200) << reply.dump() << p.Output();
  EXPECT_TRUE(testsupport::Eventually([&] { return ready().first == 200; })) << ready().second;
  service::testing_fakes::Device device;
  device.SendTo(udp, {41});
  auto data = reader.Wait(0);
  ASSERT_TRUE(data.has_value()) << p.Output();
  EXPECT_EQ((*data)["fields"]["v"], 41);

  // A broken start now: refused as before, but the good configuration serves on.
  reply = start(broken);
  EXPECT_EQ(reply["code"], 400) << reply.dump();
  EXPECT_EQ(reply["error"].get<std::string>().rfind("解析数据处理脚本失败, SyntaxError", 0), 0u) << reply.dump();
  // Readiness doesn't fall back to the failure text: once a good configuration runs, a refused
  // start leaves status 200 and the plain body.
  EXPECT_EQ(ready(), std::make_pair(200, std::string("ready\n")));
  // 42 differs from the 41 sent earlier, so message 1 must come from this datagram, handled by the
  // good script after the refusal.
  device.SendTo(udp, {42});
  data = reader.Wait(1);
  ASSERT_TRUE(data.has_value()) << p.Output();
  EXPECT_EQ((*data)["fields"]["v"], 42);
  // The log has to tell the operator that the new configuration didn't take effect and the former
  // one goes on.
  EXPECT_NE(p.Output().find("启动驱动: 新配置未生效, 驱动继续按上一次启动的配置运行"), std::string::npos);

  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait().code, 0);
}

}  // namespace
