// The driver binary with mq.type rabbit against the fixture's RabbitMQ node:
// a datagram becomes a data message on the configured exchange and a command
// a driver log line there; refused connections end the process with their
// texts.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>

#include "dm_emulator/emulator.h"
#include "integration/e2e_driver.h"
#include "sdk/mq/rabbit.h"
#include "service/fakes.h"
#include "support/process.h"

namespace {

using namespace std::chrono_literals;

// Checks the driver binary against a RabbitMQ node, with the emulator as its manager. Env clears
// settings that would override the file, and Config writes that file. A reader client declares a
// private exchange with one queue for data and one for logs, and each queue fills an Inbox from
// its callback while the test waits on it. Only then is the driver started and told to run, so
// nothing it publishes is missed. A second test gives the driver a bad login or virtual host and
// expects it to exit.
std::map<std::string, std::optional<std::string>> Env() {
  return {{"CONFIG_PORT", std::nullopt},        {"SERVICEID", std::nullopt},      {"MQ.TYPE", std::nullopt},
          {"MQ.RABBIT.PASSWORD", std::nullopt}, {"MQ.RABBIT.PORT", std::nullopt}, {"MQ.RABBIT.VHOST", std::nullopt},
          {"MQ.RABBIT.EXCHANGE", std::nullopt}, {"LOG.LEVEL", std::nullopt}};
}

// The configuration a user writes for RabbitMQ (the password is quoted: it
// holds characters that YAML and addresses treat specially).
std::string Config(const std::string& rabbit_extra, const std::string& extra = "") {
  // rabbit_extra continues the rabbit mapping, so its lines need four spaces of indentation; extra
  // comes after it and starts new top-level sections.
  return "serviceId: s1\nproject: p1\ndriver: {id: d1, name: n1}\n"
         "mq:\n  type: Rabbit\n  rabbit:\n    host: 127.0.0.1\n    port: " +
         std::to_string(testsupport::RabbitPort()) + "\n    username: admin\n    password: \"" +
         testsupport::RabbitPassword() + "\"\n" + rabbit_extra + extra;
}

// Collects messages from a consumer callback and lets the test thread wait for a number of them.
// mu guards got; cv signals each arrival.
struct Inbox {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<std::string, std::string>> got;  // routing key, body

  // The returned handler keeps a pointer to this Inbox, so the Inbox must outlive the deliveries.
  mq::Handler handler() {
    return [this](const std::string& key, const std::vector<std::string>&, std::string_view body) {
      std::lock_guard lk(mu);
      got.emplace_back(key, std::string(body));
      cv.notify_all();
    };
  }
  // True once at least n messages are there, false after 20 seconds. The predicate is checked
  // before sleeping, so messages that came before the call count.
  bool WaitFor(size_t n) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, 20s, [&] { return got.size() >= n; });
  }
};

TEST(RabbitEndToEndTest, DatagramsAndCommandLogsReachTheConfiguredExchange) {
  // The process id keeps runs at the same time on one broker from sharing an exchange and its
  // queues.
  const std::string exchange = "udp.e2e." + std::to_string(::getpid());
  // The reader declares the exchange and binds its queues before the driver publishes.
  mq::RabbitMQConfig rc;
  rc.Host = "127.0.0.1";
  rc.Port = testsupport::RabbitPort();
  rc.Username = "admin";
  rc.Password = testsupport::RabbitPassword();
  auto reader = mq::NewRabbitClient(rc);
  ASSERT_TRUE(reader.ok()) << reader.status().message();
  // The exchange travels in the context, and WithQueue below adds a queue name to it. Separate
  // queues give each Inbox its own messages.
  const auto token = mq::WithExchange(core::Context(), exchange);
  Inbox data, logs;
  ASSERT_TRUE(
      reader->mq->Consume(mq::WithQueue(token, exchange + ".data"), {"data", "p1", "t1", "dev-1"}, -1, data.handler())
          .ok());
  ASSERT_TRUE(reader->mq->Consume(mq::WithQueue(token, exchange + ".logs"), {"logs", "#"}, -1, logs.handler()).ok());

  auto emu = dm::Emulator::Start("127.0.0.1:0");
  ASSERT_TRUE(emu.ok());
  const int udp = testsupport::FreeUdpPort();
  testsupport::TempDir dir;
  // The exchange line goes into the rabbit section, the server and driverGrpc lines to the top
  // level.
  dir.Write("config.yaml",
            Config("    exchange: " + exchange + "\n", "server: {port: " + std::to_string(udp) +
                                                           "}\n"
                                                           "driverGrpc: {host: 127.0.0.1, port: " +
                                                           std::to_string((*emu)->port()) + ", waitTime: 200ms}\n"));
  testsupport::Process p({testsupport::DriverBinary(), "--config", dir.path()}, Env());
  ASSERT_TRUE((*emu)->WaitStreams(7, 30s)) << p.Output();
  EXPECT_NE(p.Output().find("RabbitMQ 已连接"), std::string::npos) << p.Output();

  service::testing_fakes::Device device;
  auto start = (*emu)->StartDriver(testsupport::OneDeviceInstance(device.port()).dump());
  ASSERT_TRUE(start.ok());
  EXPECT_EQ((*emu)->WaitReply(*start, 10s).value_or(""), R"({"code":200,"error":"","result":null})") << p.Output();

  // Two datagrams in a row, so the checks below also cover that they are published in the order
  // sent.
  for (uint8_t v : {42, 43}) device.SendTo(udp, {v});
  ASSERT_TRUE(data.WaitFor(2)) << p.Output();
  // The topic parts are joined with dots into a routing key, where MQTT uses slashes.
  EXPECT_EQ(data.got[0].first, "data.p1.t1.dev-1");
  EXPECT_EQ(nlohmann::json::parse(data.got[0].second)["fields"]["v"], 42);
  EXPECT_EQ(nlohmann::json::parse(data.got[1].second)["fields"]["v"], 43);

  auto run = (*emu)->Run("t1", "dev-1", "s-9", R"({"id":"c1","name":"open"})");
  ASSERT_TRUE(run.ok());
  EXPECT_EQ((*emu)->WaitReply(*run, 10s).value_or(""), R"({"code":200,"error":"","result":{}})");
  ASSERT_TRUE(logs.WaitFor(1)) << p.Output();
  // The log level, info, stands between the project and the table in the key.
  EXPECT_EQ(logs.got[0].first, "logs.p1.info.t1.dev-1");
  EXPECT_EQ(nlohmann::json::parse(logs.got[0].second)["message"], "发送指令成功");

  // The driver stops first, while the node and the reader are still connected, and must exit with
  // 0.
  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait().code, 0);
  reader->close();
}

// Both rows reach the real node and are turned away there. The second has the right password, so
// only the virtual host can be at fault. The expected texts stop after the broker's reply code and
// name, which leaves the wording behind them open.
TEST(RabbitEndToEndTest, RefusedConnectionsEndTheProcessWithTheirTexts) {
  const struct {
    const char* name;
    std::string yaml;
    std::string text;
  } cases[] = {
      {"wrong password",
       "serviceId: s1\ndriver: {id: d1, name: n1}\nserver: {port: 1}\n"
       "mq: {type: rabbit, rabbit: {host: 127.0.0.1, port: " +
           std::to_string(testsupport::RabbitPort()) + ", username: admin, password: wrong}}\n",
       "初始化消息队列错误,创建AMQP客户端错误: the RabbitMQ broker refused the login of user 'admin' (403 "
       "ACCESS_REFUSED"},
      {"missing vhost", Config("    vHost: nowhere\n", "server: {port: 1}\n"),
       "初始化消息队列错误,创建AMQP客户端错误: the RabbitMQ broker refused the virtual host 'nowhere' to user "
       "'admin' (530 NOT_ALLOWED"},
  };
  for (const auto& c : cases) {
    testsupport::TempDir dir;
    dir.Write("config.yaml", c.yaml);
    const auto exit = testsupport::Run({testsupport::DriverBinary(), "--config", dir.path()}, Env());
    EXPECT_EQ(exit.code, 1) << c.name << "\n" << exit.out << exit.err;
    // The row's name and the whole output go into the failure message, since one loop serves both
    // rows.
    EXPECT_NE((exit.out + exit.err).find(c.text), std::string::npos) << c.name << "\n" << exit.out << exit.err;
  }
}

}  // namespace
