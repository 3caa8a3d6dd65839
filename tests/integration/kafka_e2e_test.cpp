// The whole binary with mq.type kafka, configured as the README shows,
// against the kafka-mock program: a datagram becomes a message on topic
// "data" with key project/table/device, read back with a plain consumer.
#include <gtest/gtest.h>
#include <librdkafka/rdkafka.h>
#include <signal.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "dm_emulator/emulator.h"
#include "integration/e2e_driver.h"
#include "service/fakes.h"
#include "support/process.h"

namespace {

using namespace std::chrono_literals;

// Starts a mock Kafka cluster, a driver-manager emulator and the driver binary, then checks with a
// librdkafka consumer what the driver published. The bootstrap address printed by the cluster goes
// into the driver's configuration and into ReadKey, which scans the partitions of a topic for one
// key. The deleters tie librdkafka's C objects to unique_ptr so that each early return releases
// them. A second test runs the binary with Kafka settings it can't use and checks the exit status
// and the error text.
struct KafkaDeleter {
  void operator()(rd_kafka_t* rk) const { rd_kafka_destroy(rk); }
};
struct MessageDeleter {
  void operator()(rd_kafka_message_t* m) const { rd_kafka_message_destroy(m); }
};
struct ListDeleter {
  void operator()(rd_kafka_topic_partition_list_t* l) const { rd_kafka_topic_partition_list_destroy(l); }
};

// Owns copies of the strings, because librdkafka's message and its buffers are gone once the poll
// loop moves on.
struct Message {
  std::string topic;
  std::string key;
  std::string value;
};

// Reads a topic's partitions from the beginning until a message with `key` arrives.
std::optional<Message> ReadKey(const std::string& bootstrap, const std::string& topic, int partitions,
                               const std::string& key, std::chrono::milliseconds timeout) {
  char err[256];
  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  rd_kafka_conf_set(conf, "bootstrap.servers", bootstrap.c_str(), err, sizeof err);
  rd_kafka_conf_set(conf, "group.id", "e2e-reader", err, sizeof err);
  rd_kafka_conf_set(conf, "enable.auto.commit", "false", err, sizeof err);
  rd_kafka_conf_set(conf, "log_level", "2", err, sizeof err);
  std::unique_ptr<rd_kafka_t, KafkaDeleter> rk(rd_kafka_new(RD_KAFKA_CONSUMER, conf, err, sizeof err));
  if (!rk) return std::nullopt;
  std::unique_ptr<rd_kafka_topic_partition_list_t, ListDeleter> parts(rd_kafka_topic_partition_list_new(partitions));
  for (int p = 0; p < partitions; ++p) {
    // Partitions are assigned by hand from their first offset, so there is no wait for a group
    // rebalance, and a message produced before this reader existed is still found.
    rd_kafka_topic_partition_list_add(parts.get(), topic.c_str(), p)->offset = RD_KAFKA_OFFSET_BEGINNING;
  }
  rd_kafka_assign(rk.get(), parts.get());
  std::optional<Message> found;
  const auto until = std::chrono::steady_clock::now() + timeout;
  // Each poll waits at most 100 ms, so the deadline is overrun by little more than that.
  while (!found && std::chrono::steady_clock::now() < until) {
    std::unique_ptr<rd_kafka_message_t, MessageDeleter> m(rd_kafka_consumer_poll(rk.get(), 100));
    // Null means that the poll timed out with nothing to deliver; a message with an error code is
    // an event, not data. Neither ends the search.
    if (!m || m->err != RD_KAFKA_RESP_ERR_NO_ERROR) continue;
    // Key and payload are byte ranges without a terminating zero, so their lengths must be passed.
    Message got{rd_kafka_topic_name(m->rkt), std::string(static_cast<const char*>(m->key), m->key_len),
                std::string(static_cast<const char*>(m->payload), m->len)};
    if (got.key == key) found = std::move(got);
  }
  // The consumer is closed while its handle still exists; the handle itself is destroyed on
  // return, after the partition list, which was declared later.
  rd_kafka_consumer_close(rk.get());
  return found;
}

TEST(KafkaEndToEndTest, DatagramBecomesAKeyedMessageOnTopicData) {
  testsupport::Process cluster({KAFKA_MOCK_BINARY, "--topic", "data:3"}, {});
  ASSERT_TRUE(cluster.WaitForOutput("bootstrap: ", 10s)) << cluster.Output();
  // The prefix may arrive before the rest of its line, so a newline is awaited as well before the
  // address is cut out.
  ASSERT_TRUE(cluster.WaitForOutput("\n", 5s));
  std::string out = cluster.Output();
  // 11 is the length of "bootstrap: ", so the text starts at the address.
  std::string bootstrap = out.substr(out.find("bootstrap: ") + 11);
  bootstrap = bootstrap.substr(0, bootstrap.find('\n'));

  auto emu = dm::Emulator::Start("127.0.0.1:0");
  ASSERT_TRUE(emu.ok());
  const int udp = testsupport::FreeUdpPort();
  testsupport::TempDir dir;
  dir.Write("config.yaml", testsupport::DriverConfig(udp, (*emu)->port(),
                                                     "mq:\n  type: kafka\n  kafka:\n    brokers: [\"" + bootstrap +
                                                         "\"]\n    balancer: Murmur2Balancer\n"));
  // The nullopt entries keep settings in the caller's environment from overriding the file just
  // written.
  testsupport::Process p(
      {testsupport::DriverBinary(), "--config", dir.path()},
      {{"CONFIG_PORT", std::nullopt}, {"MQ.TYPE", std::nullopt}, {"MQ.KAFKA.BROKERS", std::nullopt}});
  ASSERT_TRUE((*emu)->WaitStreams(7, 20s)) << p.Output();

  auto start = (*emu)->StartDriver(testsupport::OneDeviceInstance().dump());
  ASSERT_TRUE(start.ok());
  EXPECT_EQ((*emu)->WaitReply(*start, 10s).value_or(""), R"({"code":200,"error":"","result":null})") << p.Output();

  service::testing_fakes::Device device;
  device.SendTo(udp, {42});
  // The count 3 matches "data:3" above. All three partitions are read because the test doesn't
  // work out which one the balancer picks for the key.
  const auto msg = ReadKey(bootstrap, "data", 3, "p1/t1/dev-1", 20s);
  ASSERT_TRUE(msg.has_value()) << p.Output();
  EXPECT_EQ(msg->topic, "data");
  const auto body = nlohmann::json::parse(msg->value);
  EXPECT_EQ(body["id"], "dev-1");
  EXPECT_EQ(body["fields"]["v"], 42);

  // The driver is stopped while the cluster is still up, so its Kafka client closes against a live
  // broker.
  p.Signal(SIGTERM);
  const auto exit = p.Wait();
  EXPECT_EQ(exit.code, 0) << exit.out << exit.err;
  EXPECT_NE((exit.out + exit.err).find("关闭kafka客户端"), std::string::npos);
  cluster.Signal(SIGTERM);
  EXPECT_EQ(cluster.Wait().code, 0);
}

TEST(KafkaEndToEndTest, UnusableKafkaSettingsEndStartUpWithStatusOne) {
  // A port that was free a moment ago, with nothing started on it.
  const std::string unreachable = "127.0.0.1:" + std::to_string(testsupport::FreeTcpPort());
  struct Case {
    std::string kafka;  // the mq.kafka section
    std::string want;
  };
  // Each text belongs to a different stage: an empty broker list, a version that doesn't parse,
  // and a client that can't be created. The second case also names the unreachable broker, yet the
  // version error is the one expected. There brokers is a plain string instead of a list.
  const std::vector<Case> cases = {
      {"{brokers: []}", "初始化消息队列错误,kafka地址为空"},
      {"{brokers: \"" + unreachable + "\", version: '2.8'}", "初始化消息队列错误,解析kafka的version错误:"},
      {"{brokers: [\"" + unreachable + "\"]}", "初始化消息队列错误,创建kafka客户端错误:"},
  };
  for (const auto& c : cases) {
    testsupport::TempDir dir;
    dir.Write("config.yaml",
              "serviceId: s1\ndriver: {id: d1, name: n1}\nserver: {port: 9}\n"
              "mq: {type: Kafka, kafka: " +
                  c.kafka + "}\n");
    const auto exit = testsupport::Run(
        {testsupport::DriverBinary(), "--config", dir.path()},
        {{"CONFIG_PORT", std::nullopt}, {"MQ.TYPE", std::nullopt}, {"MQ.KAFKA.BROKERS", std::nullopt}}, 30s);
    EXPECT_EQ(exit.code, 1) << c.kafka << "\n" << exit.out << exit.err;
    // Only standard error is searched here, unlike the shutdown check above, which joins both
    // streams.
    EXPECT_NE(exit.err.find(c.want), std::string::npos) << c.kafka << "\n" << exit.err;
  }
}

}  // namespace
