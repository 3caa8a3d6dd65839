/*
 * Runs the application object against a real MQTT broker and its profiling server against a local
 * HTTP client. AppImpl::Create validates the configuration, connects the queue and hands back the
 * object that publishes points and log lines, until Shutdown stops the driver and then closes the
 * queue. Broker tests subscribe with a second client before they publish, and wait on a future or
 * condition variable because messages arrive on another thread.
 */
#include "sdk/driver/app.h"

#include <gtest/gtest.h>

#include <limits>

#include <condition_variable>

#include <regex>

#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include "sdk/mq/mqtt.h"
#include "support/test_driver.h"

#include <future>
#include <mutex>
#include <nlohmann/json.hpp>

#include "logger/memory_sink.h"
#include "sdk/driver/pprof.h"
#include "support/process.h"
#include "support/wait.h"

namespace sdk {
namespace {

// Gives a configuration that AppImpl::Create accepts as long as the test broker is running. The
// tests change their own copy. The mixed-case queue type must be accepted too, so its letter case
// does not matter.
Config GoodConfig() {
  Config c;
  c.ServiceID = "s1";
  c.Project = "p1";
  c.Driver = {"d1", "n1"};
  c.MQ.Type = "MqTt";
  c.MQ.MQTT.Host = "127.0.0.1";
  c.MQ.MQTT.Port = testsupport::MqttPort();
  c.MQ.MQTT.Username = "admin";
  c.MQ.MQTT.Password = testsupport::MqttPassword();
  c.Log.Output = "stderr";
  return c;
}

// A driver whose stop callback counts the call and then reports an error. The callback captures
// this, so the object must stay where it was built: a copied callback would still count in the
// original.
class FailingDriver final : public testsupport::TestDriver {
 public:
  FailingDriver() {
    stop = [this](const core::Context&) {
      ++stops;
      return core::Error("x");
    };
  }
  int stops = 0;
};

TEST(AppTest, IdentityAndQueueFailures) {
  const struct {
    // Applied to a fresh good configuration, so that one fault is tested at a time and no case
    // affects the next.
    std::function<void(Config&)> change;
    std::string want;
  } cases[] = {
      {[](Config& c) { c.ServiceID.clear(); }, "服务id不能为空"},
      {[](Config& c) { c.Driver.ID.clear(); }, "驱动id或name不能为空"},
      {[](Config& c) { c.Driver.Name.clear(); }, "驱动id或name不能为空"},
      {[](Config& c) { c.MQ.Type = "amqp"; }, "初始化消息队列错误,未知mq类型"},
      {[](Config& c) { c.MQ.MQTT.Password = "wrong"; },
       "初始化消息队列错误,the MQTT broker tcp://127.0.0.1:" + std::to_string(testsupport::MqttPort()) +
           " refused the connection (return code 5, not authorised)"},
      {[](Config& c) { c.MQ.MQTT.Port = testsupport::FreeTcpPort(); }, "初始化消息队列错误,MQTT error [-1]"},
  };
  for (const auto& c : cases) {
    Config cfg = GoodConfig();
    c.change(cfg);
    auto app = AppImpl::Create(cfg);
    ASSERT_FALSE(app.ok()) << c.want;
    // Searching backwards from position 0 can match at the start alone, which makes this a prefix
    // test; the MQTT library's own text may follow.
    EXPECT_EQ(app.status().message().rfind(c.want, 0), 0u) << app.status().message();
  }
}

TEST(AppTest, StartsWithIdentityAndStopsInOrderEvenWhenTheDriverFails) {
  Config cfg = GoodConfig();
  cfg.Log.Syslog.ServiceName = "from-file";  // always replaced
  // Create writes into the configuration passed to it: the syslog service name becomes project,
  // service and driver ID joined by hyphens, here p1-s1-d1.
  auto app = AppImpl::Create(cfg);
  ASSERT_TRUE(app.ok()) << app.status().message();
  EXPECT_EQ(cfg.Log.Syslog.ServiceName, "p1-s1-d1");
  EXPECT_EQ(cfg.Log.Syslog.ProjectId, "p1");
  EXPECT_EQ((*app)->GetProjectId(), "p1");
  // Shows that the queue works before shutdown, so that the failing publish at the end can be put
  // down to Shutdown.
  ASSERT_TRUE((*app)->mq().Publish(core::Context(), {"t", "app"}, "x").ok());

  // Installed after Create, so that the records counted below are those of the shutdown and not of
  // the startup.
  auto sink = std::make_shared<logger::testing::MemorySink>();
  logger::SetDefault(logger::testing::MakeLogger(sink, true, {}, logger::DebugLevel));
  FailingDriver driver;
  (*app)->Shutdown(driver, SIGINT);
  EXPECT_EQ(driver.stops, 1);
  // The queue's own connection line may arrive late from its callback thread.
  std::vector<std::string> recs;
  for (const auto& r : sink->records()) {
    if (nlohmann::json::parse(r)["msg"] != "MQTT 已连接") recs.push_back(r);
  }
  // The order matters: first the warning with the driver's error, then the line naming the signal.
  // The driver's failure must not cut the shutdown short.
  ASSERT_EQ(recs.size(), 2u) << ::testing::PrintToString(recs);
  EXPECT_EQ(nlohmann::json::parse(recs[0])["msg"], "驱动停止: x");
  EXPECT_EQ(nlohmann::json::parse(recs[0])["level"], "WARN");
  EXPECT_EQ(nlohmann::json::parse(recs[1])["msg"], "关闭服务: 信号=interrupt");
  // The queue was closed after the driver.
  EXPECT_FALSE((*app)->mq().Publish(core::Context(), {"t", "app"}, "x").ok());
}

// The data message goes through the real transport and broker unchanged.
TEST(AppTest, WritePointsReachesTheBroker) {
  Config cfg = GoodConfig();
  auto app = AppImpl::Create(cfg);
  ASSERT_TRUE(app.ok()) << app.status().message();
  mq::MQTTConfig reader_cfg = cfg.MQ.MQTT;
  // A second connection receives the message, so it has to pass through the broker and not merely
  // through the sender's own client.
  auto reader = mq::NewMQTTClient(reader_cfg);
  ASSERT_TRUE(reader.ok()) << reader.status().message();
  std::promise<std::pair<std::string, std::string>> got;
  auto fut = got.get_future();
  // A promise can be fulfilled once; setting it again on a second delivery would throw inside the
  // callback.
  std::once_flag once;
  // The subscription must exist before the point is written, or the message could be missed. The
  // topic parts are joined with slashes into data/p1/t1/d1.
  ASSERT_TRUE(reader->mq
                  ->Consume(core::Context(), {"data", "p1", "t1", "d1"}, -1,
                            [&](const std::string& topic, const std::vector<std::string>&, std::string_view payload) {
                              std::call_once(once, [&] { got.set_value({topic, std::string(payload)}); });
                            })
                  .ok());
  auto tag = std::make_shared<entity::Tag>();
  tag->ID = "temp";
  entity::Point p;
  p.Table = "t1";
  p.ID = "d1";
  p.UnixTime = 1000;
  // Set to an empty map, which appears in the body as an empty object.
  p.FieldTypes = std::map<std::string, std::string>{};
  p.Fields = {{tag, 21.5}};
  ASSERT_TRUE((*app)->WritePoints(core::Context(), p).ok());
  // Checked before get(), which would block without limit if no message came.
  ASSERT_EQ(fut.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  const auto [topic, body] = fut.get();
  EXPECT_EQ(topic, "data/p1/t1/d1");
  // The table ID travels in the topic and not in the body. UnixTime is written unchanged as time,
  // and the field is keyed by the tag's ID.
  EXPECT_EQ(body, R"({"id":"d1","cid":"","source":"device","fields":{"temp":21.5},"time":1000,"fieldTypes":{}})");
  // Closed while the promise and the once flag still exist: they are declared after reader, so
  // they are destroyed before it, and the callback refers to both.
  reader->close();
}

// Driver log lines: level in the topic, {"message","time"} body; a message
// without a JSON form is dropped silently.
TEST(AppTest, DriverLogLinesReachTheBroker) {
  Config cfg = GoodConfig();
  auto app = AppImpl::Create(cfg);
  ASSERT_TRUE(app.ok()) << app.status().message();
  auto reader = mq::NewMQTTClient(cfg.MQ.MQTT);
  ASSERT_TRUE(reader.ok()) << reader.status().message();
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<std::string, std::string>> got;
  // The # wildcard takes in all topic levels below logs/p1, so one subscription sees every log
  // level, table and device.
  ASSERT_TRUE(reader->mq
                  ->Consume(core::Context(), {"logs", "p1", "#"}, -1,
                            [&](const std::string& topic, const std::vector<std::string>&, std::string_view payload) {
                              std::lock_guard lk(mu);
                              got.emplace_back(topic, std::string(payload));
                              cv.notify_all();
                            })
                  .ok());
  (*app)->LogError("t1", "d1", std::numeric_limits<double>::quiet_NaN());  // no JSON form
  (*app)->LogInfo("t1", "d1", "发送指令成功");
  (*app)->LogWarn("t1", "d1", nlohmann::json{{"b", 1}, {"a", "<x>"}});
  std::unique_lock lk(mu);
  // The NaN line was sent first. Had it been published, it would sit at index 0 and fail the topic
  // check below, so two messages are enough to wait for.
  ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(10), [&] { return got.size() >= 2; }));
  EXPECT_EQ(got[0].first, "logs/p1/info/t1/d1");
  // The time is whatever the clock says, so its shape is checked and not its value.
  const std::regex body(R"(\{"message":"发送指令成功","time":"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d"\})");
  EXPECT_TRUE(std::regex_match(got[0].second, body)) << got[0].second;
  EXPECT_EQ(got[1].first, "logs/p1/warn/t1/d1");
  // Object keys are sorted, so a comes before b although b was given first, and the angle brackets
  // are escaped. The comparison stops where the time begins.
  EXPECT_EQ(got[1].second.rfind(R"({"message":{"a":"\u003cx\u003e","b":1},"time":")", 0), 0u) << got[1].second;
  // Released before closing, so that a late callback waiting for the mutex can finish.
  lk.unlock();
  reader->close();
}

TEST(AppTest, ProfilingServerServesProcessStatistics) {
  Config cfg = GoodConfig();
  // The port is chosen at run time, which keeps the test off ports already in use.
  cfg.Pprof = {true, "127.0.0.1", std::to_string(testsupport::FreeTcpPort())};
  auto app = AppImpl::Create(cfg);
  ASSERT_TRUE(app.ok()) << app.status().message();
  httplib::Client cli("127.0.0.1", std::stoi(cfg.Pprof.Port));
  // The server starts on a thread of its own.
  auto res = cli.Get("/debug/pprof/vars");
  // A result converts to false while the connection is refused, so the request is repeated until a
  // response is there. After this line res may be dereferenced.
  ASSERT_TRUE(testsupport::Eventually([&] { return res || (res = cli.Get("/debug/pprof/vars")); }));
  EXPECT_EQ(res->status, 200);
  const auto stats = nlohmann::json::parse(res->body);
  EXPECT_GT(stats.at("threads").get<int>(), 1);
  EXPECT_GT(stats.at("VmRSS_kB").get<int>(), 0);
  EXPECT_EQ(stats.at("pid").get<int>(), ::getpid());
}

// Stopped at once, whether or not its thread has started listening yet; a
// missed stop leaves the destructor waiting for ever (the test's time limit).
TEST(AppTest, ProfilingServerStoppedRightAfterStartEnds) {
  // The server's destructor runs at the end of each round, straight after Start. Whether the
  // thread is listening by then varies, and fifty rounds give both orders a chance.
  for (int i = 0; i < 50; ++i) {
    ProfilingServer server;
    const std::string port = std::to_string(testsupport::FreeTcpPort());
    server.Start("127.0.0.1:" + port, "127.0.0.1", port);
  }
}

// A second server on a port in use fails to bind instead of sharing it.
TEST(AppTest, ProfilingServerDoesNotShareItsPort) {
  const std::string port = std::to_string(testsupport::FreeTcpPort());
  ProfilingServer first;
  first.Start("127.0.0.1:" + port, "127.0.0.1", port);
  httplib::Client cli("127.0.0.1", std::stoi(port));
  auto res = cli.Get("/debug/pprof/vars");
  // The first server must hold the port before the bind below is tried; otherwise the bind could
  // succeed and say nothing about sharing.
  ASSERT_TRUE(testsupport::Eventually([&] { return res || (res = cli.Get("/debug/pprof/vars")); }));
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Linux lets two sockets share a listening port when both set SO_REUSEPORT. This socket sets it,
  // so the bind is refused only if the server's socket did not.
  int yes = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &yes, sizeof yes);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(std::stoi(port)));
  EXPECT_NE(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ::close(fd);
}

// An IPv6 address contains colons itself, so it needs brackets to keep the port apart. An empty
// host leaves just the colon and port.
TEST(AppTest, JoinHostPortBracketsIpv6) {
  EXPECT_EQ(JoinHostPort("::1", "6060"), "[::1]:6060");
  EXPECT_EQ(JoinHostPort("", "6060"), ":6060");
  EXPECT_EQ(JoinHostPort("127.0.0.1", "6060"), "127.0.0.1:6060");
}

}  // namespace
}  // namespace sdk
