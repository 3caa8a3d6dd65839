// The Kafka transport against librdkafka's mock cluster in this process: real
// Kafka protocol on loopback, read back with a plain consumer of our own.
#include "sdk/mq/kafka.h"

#include <gtest/gtest.h>
#include <librdkafka/rdkafka.h>
// The mock cluster header needs rdkafka.h first.
#include <librdkafka/rdkafka_mock.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "core/unique_handle.h"
#include "logger/logger.h"
#include "logger/memory_sink.h"
#include "sdk/mq/buffered.h"
#include "sdk/mq/factory.h"
#include "support/process.h"
#include "support/wait.h"

namespace {

using namespace std::chrono_literals;

using KafkaHandle = core::UniqueHandle<rd_kafka_t, rd_kafka_destroy>;
using ClusterHandle = core::UniqueHandle<rd_kafka_mock_cluster_t, rd_kafka_mock_cluster_destroy>;
using MessageHandle = core::UniqueHandle<rd_kafka_message_t, rd_kafka_message_destroy>;
using PartitionListHandle = core::UniqueHandle<rd_kafka_topic_partition_list_t, rd_kafka_topic_partition_list_destroy>;

// One mock cluster for the whole test program.
class MockCluster {
 public:
  // Built on the first call and shared from then on. Topics outlive the test that made them, so
  // tests that count messages need topic names of their own.
  static MockCluster& Get() {
    static MockCluster m;
    return m;
  }
  const std::string& bootstrap() const { return bootstrap_; }
  rd_kafka_mock_cluster_t* cluster() { return cluster_.get(); }
  void CreateTopic(const std::string& name, int partitions) {
    // One replica, as the cluster has one broker. A failed ASSERT returns from this helper only;
    // the calling test is marked failed but runs on.
    ASSERT_EQ(rd_kafka_mock_topic_create(cluster_.get(), name.c_str(), partitions, 1), RD_KAFKA_RESP_ERR_NO_ERROR);
  }

 private:
  MockCluster() {
    char err[256];
    rd_kafka_conf_t* conf = rd_kafka_conf_new();
    rd_kafka_conf_set(conf, "log_level", "2", err, sizeof err);
    rk_.reset(rd_kafka_new(RD_KAFKA_PRODUCER, conf, err, sizeof err));
    cluster_.reset(rd_kafka_mock_cluster_new(rk_.get(), 1));
    bootstrap_ = rd_kafka_mock_cluster_bootstraps(cluster_.get());
  }
  // The mock cluster runs inside this client instance, so rk_ must stay declared before cluster_:
  // reverse destruction then removes the cluster first.
  KafkaHandle rk_;
  ClusterHandle cluster_;
  std::string bootstrap_;
};

// A copy of one consumed message. The strings own their bytes because the librdkafka message is
// destroyed at the end of each poll round.
struct Read {
  std::string topic;
  int32_t partition;
  std::string key;
  std::string value;
};

// Reads every partition of a topic from the beginning (no group), from the
// shared cluster or the one at `bootstrap`.
std::vector<Read> ReadAll(const std::string& topic, int partitions, size_t want,
                          std::chrono::milliseconds timeout = 20s, const std::string& bootstrap = "") {
  char err[256];
  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  // An empty bootstrap selects the shared cluster, which is created here if no test has used it
  // yet.
  const std::string servers = bootstrap.empty() ? MockCluster::Get().bootstrap() : bootstrap;
  rd_kafka_conf_set(conf, "bootstrap.servers", servers.c_str(), err, sizeof err);
  rd_kafka_conf_set(conf, "log_level", "2", err, sizeof err);
  // Partitions are assigned by hand; the group only names the reader.
  rd_kafka_conf_set(conf, "group.id", ("reader-" + topic).c_str(), err, sizeof err);
  rd_kafka_conf_set(conf, "enable.auto.commit", "false", err, sizeof err);
  KafkaHandle rk(rd_kafka_new(RD_KAFKA_CONSUMER, conf, err, sizeof err));
  PartitionListHandle parts(rd_kafka_topic_partition_list_new(partitions));
  for (int p = 0; p < partitions; ++p) {
    // The add call returns the new list element, so the start offset can be set on it directly.
    // Each partition is then read from its oldest message.
    rd_kafka_topic_partition_list_add(parts.get(), topic.c_str(), p)->offset = RD_KAFKA_OFFSET_BEGINNING;
  }
  rd_kafka_assign(rk.get(), parts.get());
  std::vector<Read> out;
  const auto until = std::chrono::steady_clock::now() + timeout;
  // Stops at want messages or at the timeout, whichever comes first. The result can be shorter
  // than want, so callers check its size, and messages beyond want are left unread.
  while (out.size() < want && std::chrono::steady_clock::now() < until) {
    // A null result means that nothing came within 100 ms. A message with err set reports an event
    // or error instead of data, so both are skipped and the deadline is checked again.
    MessageHandle m(rd_kafka_consumer_poll(rk.get(), 100));
    if (!m || m->err != RD_KAFKA_RESP_ERR_NO_ERROR) continue;
    // Key and payload are raw bytes with a length and no terminating zero, hence the constructors
    // that take a size.
    out.push_back({rd_kafka_topic_name(m->rkt), m->partition, std::string(static_cast<const char*>(m->key), m->key_len),
                   std::string(static_cast<const char*>(m->payload), m->len)});
  }
  rd_kafka_consumer_close(rk.get());
  return out;
}

mq::KafkaConfig Config() {
  mq::KafkaConfig c;
  c.Brokers = {MockCluster::Get().bootstrap()};
  c.GroupID = "g-test";
  return c;
}

// A connection exposes the general queue interface; Flush and Stats are reached through the Kafka
// type. The result is null when the connection holds another transport.
std::shared_ptr<mq::KafkaMQ> AsKafka(const mq::Connection& c) { return std::dynamic_pointer_cast<mq::KafkaMQ>(c.mq); }

// ---- the hash functions the balancers are documented to use ----

uint32_t Fnv1a(const std::string& s) {
  uint32_t h = 2166136261u;
  // Bytes must be unsigned: a signed 0xC3 would widen to 0xFFFFFFC3 and flip the upper 24 bits of
  // the hash as well.
  for (unsigned char c : s) {
    // XOR before the multiplication is what makes this FNV-1a; the other order is FNV-1 and gives
    // other partitions.
    h ^= c;
    h *= 16777619u;
  }
  // An empty string skips the loop and returns the start value, 2166136261 or 0x811c9dc5.
  return h;
}

// Java-compatible murmur2 (seed 0x9747b28c), as Kafka's reference client hashes keys.
uint32_t Murmur2(const std::string& s) {
  const uint32_t m = 0x5bd1e995;
  const int r = 24;
  const auto* data = reinterpret_cast<const unsigned char*>(s.data());
  const size_t len = s.size();
  // The length is mixed into the start value, so inputs that differ only in trailing zero bytes
  // begin from different states.
  uint32_t h = 0x9747b28c ^ static_cast<uint32_t>(len);
  const size_t words = len / 4;
  for (size_t i = 0; i < words; ++i) {
    // Builds the word lowest byte first whatever the host's byte order: "abcd" gives 0x64636261.
    // The top byte is widened to unsigned first, since shifting an int such as 0x80 by 24 would
    // reach the sign bit.
    uint32_t k = data[4 * i] | (data[4 * i + 1] << 8) | (data[4 * i + 2] << 16) | (uint32_t{data[4 * i + 3]} << 24);
    k *= m;
    // k is unsigned, so zeros are shifted in, as with Java's >>> operator. A signed shift would
    // copy the sign bit and change the hash.
    k ^= k >> r;
    k *= m;
    h *= m;
    h ^= k;
  }
  const size_t tail = words * 4;
  // Mixes the one to three bytes left after the whole words. The cases fall through so that each
  // adds its byte and the multiplication happens once, at the end. For "foobar" the loop takes
  // "foob", then case 2 adds "r" and case 1 adds "a". A length divisible by four skips the switch.
  switch (len % 4) {
    case 3:
      h ^= uint32_t{data[tail + 2]} << 16;
      [[fallthrough]];
    case 2:
      h ^= uint32_t{data[tail + 1]} << 8;
      [[fallthrough]];
    case 1:
      h ^= data[tail];
      h *= m;
  }
  h ^= h >> 13;
  h *= m;
  h ^= h >> 15;
  return h;
}

int32_t SignedHash(uint32_t h, int32_t n) {  // signed remainder made positive
  // The cast comes before the remainder, and in C++ the remainder takes the dividend's sign. For
  // "a" the FNV-1a hash 0xe40c292c is -468965076, the remainder by 7 is -6, and the partition is
  // 6.
  int32_t p = static_cast<int32_t>(h) % n;
  return p < 0 ? -p : p;
}
// Clears the sign bit instead of negating. The same 0xe40c292c becomes 1678518572, whose remainder
// by 7 is 3, not the 6 that SignedHash gives.
int32_t Masked(uint32_t h, int32_t n) { return static_cast<int32_t>((h & 0x7fffffffu) % static_cast<uint32_t>(n)); }
int32_t Crc(const std::string& s, int32_t n) {
  // zlib returns an unsigned long, which may be wider than 32 bits. The remainder below is taken
  // on unsigned values, so no sign handling is needed.
  const uint32_t c = static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(s.data()), s.size()));
  return static_cast<int32_t>(c % static_cast<uint32_t>(n));
}

TEST(KafkaHashTest, Murmur2OracleMatchesTheReferenceClientsVectors) {
  // Published test vectors of Kafka's reference client (as signed 32-bit).
  const std::vector<std::pair<std::string, int32_t>> cases = {
      {"21", -973932308},
      {"foobar", -790332482},
      {"a-little-bit-long-string", -985981536},
      {"a-little-bit-longer-string", -1486304829},
      {"lkjh234lh9fiuh90y23oiuhsafujhadof229phr9h19h89h8", -58897971},
      {"abc", 479470107},
  };
  // The vectors are written as signed numbers, so the unsigned hash is reinterpreted before the
  // comparison. This pins Murmur2 down before the balancer test relies on it for its expected
  // partitions.
  for (const auto& [key, want] : cases) EXPECT_EQ(static_cast<int32_t>(Murmur2(key)), want) << key;
}

TEST(KafkaHashTest, ReferenceHashClearsTheSignBitOfFnv1a) {
  // FNV-1a("a") = 0xe40c292c, ("foobar") = 0xbf9cf968, ("") = 0x811c9dc5:
  // all negative as signed 32-bit, so clearing the sign bit and taking the
  // absolute value give different partitions.
  struct Case {
    std::string key;
    int32_t partitions;
    int32_t want;
  };
  // The empty key is worked out like any other: 0x811c9dc5 without its sign bit is 18652613, which
  // leaves 0 over 7 and 3 over 10. With a single partition the answer can only be 0.
  const std::vector<Case> cases = {{"a", 7, 3}, {"a", 10, 2},       {"foobar", 7, 5},    {"foobar", 10, 2}, {"", 7, 0},
                                   {"", 10, 3}, {"p1/t1/d1", 7, 0}, {"p1/t1/d1", 10, 6}, {"x", 1, 0}};
  for (const auto& c : cases) {
    EXPECT_EQ(mq::ReferenceHashPartition(c.key, c.partitions), c.want) << c.key << " over " << c.partitions;
  }
  // Guards the choice of key: "a" over 7 gives 3 on the left and 6 on the right, so a mix-up of
  // the two methods cannot pass the table above.
  EXPECT_NE(mq::ReferenceHashPartition("a", 7), SignedHash(Fnv1a("a"), 7));
}

TEST(KafkaConfigTest, VersionTexts) {
  const std::vector<std::pair<std::string, std::string>> good = {
      {"", "0.10.2.0"}, {"2.8.0", "2.8.0"}, {"0.10.2.0", "0.10.2.0"}, {"3.4.1", "3.4.1"}, {"0.8.2.2", "0.8.2.2"}};
  for (const auto& [text, want] : good) {
    auto v = mq::KafkaVersion(text);
    ASSERT_TRUE(v.ok()) << text << ": " << v.status().message();
    EXPECT_EQ(*v, want);
  }
  for (const std::string bad : {"2.8", "0.10.2", "2.8.0.1", "v2.8.0", "2..0", "2.8.x", "abc", "-1.0.0", "2.8.0."}) {
    auto v = mq::KafkaVersion(bad);
    ASSERT_FALSE(v.ok()) << bad;
    EXPECT_EQ(v.status().message().rfind("解析kafka的version错误:", 0), 0u) << v.status().message();
  }
}

TEST(KafkaConfigTest, BalancerNamesToPartitioners) {
  const std::vector<std::pair<std::string, std::string>> cases = {{"Hash", "fnv1a"},
                                                                  {"CRC32Balancer", "consistent"},
                                                                  {"ReferenceHash", "reference"},
                                                                  {"Murmur2Balancer", "murmur2"},
                                                                  {"hash", ""},
                                                                  {"", ""},
                                                                  {"RoundRobin", ""}};
  // Names are case-sensitive: "Hash" selects fnv1a while "hash" is unknown. An unknown or empty
  // name yields an empty text rather than an error.
  for (const auto& [name, want] : cases) EXPECT_EQ(mq::KafkaPartitioner(name), want) << name;
}

TEST(KafkaPatternTest, LevelsMatchLiterally) {
  struct Case {
    const char* pattern;
    const char* topic;
    bool want;
  };
  // "+" stands for exactly one level, so "data/+" does not reach "data/p1/t1", while "#" takes all
  // the levels that remain. Characters such as "*" and "[" have no special meaning and match only
  // themselves.
  const std::vector<Case> cases = {
      {"data/+/t1/#", "data/p1/t1/d1", true},
      {"data/+/t1/#", "data/p1/t2/d1", false},
      {"data/p1/t1/d1", "data/p1/t1/d1", true},
      {"data/p.1/t1/d1", "data/px1/t1/d1", false},  // "." is a character, not "any"
      {"data/p.1/t1/d1", "data/p.1/t1/d1", true},
      {"data/p1*/t1/d1", "data/p1/t1/d1", false},
      {"data/[pq]1/t1/d1", "data/p1/t1/d1", false},
      {"data/+", "data/p1/t1", false},
      {"data/+/+", "data/p1/t1", true},
      {"#", "data/p1/t1/d1", true},
      {"data/#", "data/p1", true},
      {"logs/#", "data/p1", false},
      {"data/p1", "data/p1/t1", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(mq::KafkaPatternMatches(c.pattern, c.topic), c.want) << c.pattern << " ~ " << c.topic;
}

// ---- start-up ----

TEST(KafkaStartTest, RefusedConfigurationsGiveTheirTexts) {
  struct Case {
    const char* name;
    std::vector<std::string> brokers;
    std::string version;
    std::string want_prefix;
  };
  // The port is picked as a free one on loopback, so the client has no broker to reach and the
  // start must give up by itself.
  const std::string unreachable = "127.0.0.1:" + std::to_string(testsupport::FreeTcpPort());
  const std::vector<Case> cases = {
      {"no brokers", {}, "", "kafka地址为空"},
      {"blank brokers", {"", "  "}, "", "kafka地址为空"},
      {"bad version", {MockCluster::Get().bootstrap()}, "2.8", "解析kafka的version错误:"},
      {"unreachable broker", {unreachable}, "", "创建kafka客户端错误:"},
  };
  for (const auto& c : cases) {
    mq::KafkaConfig cfg;
    cfg.Brokers = c.brokers;
    cfg.Version = c.version;
    const auto start = std::chrono::steady_clock::now();
    auto conn = mq::NewKafkaClient(cfg);
    ASSERT_FALSE(conn.ok()) << c.name;
    EXPECT_EQ(conn.status().message().rfind(c.want_prefix, 0), 0u) << c.name << ": " << conn.status().message();
    // Bounds the time as well as the result: a refused start has to return, not keep retrying the
    // broker.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 15s) << c.name;
  }
}

TEST(KafkaStartTest, QueueTypeSelectsKafkaInAnyCase) {
  for (const char* type : {"kafka", "KAFKA", "Kafka"}) {
    mq::Config cfg;
    cfg.Type = type;
    auto conn = mq::NewMQ(cfg);  // no brokers: the Kafka transport's own refusal
    ASSERT_FALSE(conn.ok());
    EXPECT_EQ(conn.status().message(), "kafka地址为空") << type;
  }
  mq::Config cfg;
  cfg.Type = "kafka";
  cfg.Kafka = Config();
  auto conn = mq::NewMQ(cfg);
  ASSERT_TRUE(conn.ok()) << conn.status().message();
  // The cast succeeds only for the Kafka transport, so a non-null result shows which
  // implementation the factory chose.
  EXPECT_NE(AsKafka(*conn), nullptr);
  conn->close();
}

// ---- publishing ----

TEST(KafkaPublishTest, TopicIsTheFirstPartAndKeyTheRest) {
  // One partition keeps the publish order, which lets the checks below address messages by index.
  MockCluster::Get().CreateTopic("pub-data", 1);
  MockCluster::Get().CreateTopic("pub-single", 1);
  auto conn = mq::NewKafkaClient(Config());
  ASSERT_TRUE(conn.ok()) << conn.status().message();
  const auto ctx = core::Context();
  ASSERT_TRUE(conn->mq->Publish(ctx, {"pub-data", "p1", "t1", "d1"}, R"({"v":1})").ok());
  // A slash inside a part is not escaped: "p/1" and "t1" are joined to the key "p/1/t1", the same
  // key that three separate parts would give.
  ASSERT_TRUE(conn->mq->Publish(ctx, {"pub-data", "p/1", "t1"}, "two").ok());
  // With no parts after the topic, the topic name itself becomes the key.
  ASSERT_TRUE(conn->mq->Publish(ctx, {"pub-single"}, "x").ok());
  // Refused before it is counted, which is why accepted stays at 3 below.
  EXPECT_EQ(conn->mq->Publish(ctx, {}, "none").message(), "topic为空");

  auto k = AsKafka(*conn);
  // Publish returning ok means accepted, not delivered. Delivery is confirmed later, so the
  // counters are read only after the flush.
  ASSERT_TRUE(k->Flush(20s));
  const auto stats = k->Stats();
  EXPECT_EQ(stats.accepted, 3u);
  EXPECT_EQ(stats.delivered, 3u);
  EXPECT_EQ(stats.failed, 0u);

  const auto data = ReadAll("pub-data", 1, 2);
  ASSERT_EQ(data.size(), 2u);
  EXPECT_EQ(data[0].key, "p1/t1/d1");
  EXPECT_EQ(data[0].value, R"({"v":1})");
  EXPECT_EQ(data[1].key, "p/1/t1");
  EXPECT_EQ(data[1].value, "two");
  const auto single = ReadAll("pub-single", 1, 1);
  ASSERT_EQ(single.size(), 1u);
  EXPECT_EQ(single[0].key, "pub-single");
  EXPECT_EQ(single[0].value, "x");
  conn->close();
  // The connection object can still be used after close, but publishing on it must return an
  // error.
  EXPECT_FALSE(conn->mq->Publish(ctx, {"pub-data", "p1"}, "late").ok());
}

TEST(KafkaPublishTest, EachBalancerPicksItsDocumentedPartition) {
  constexpr int kPartitions = 7;
  std::vector<std::string> keys;
  // For i = 7 the key is "p1/t2/dev-7". The running number makes every key different.
  for (int i = 0; i < 40; ++i) keys.push_back("p1/t" + std::to_string(i % 5) + "/dev-" + std::to_string(i));
  struct Case {
    std::string balancer;
    // Computes the expected partition with this file's own hash functions, independently of the
    // transport.
    std::function<int32_t(const std::string&)> want;
  };
  const std::vector<Case> cases = {
      {"Hash", [](const std::string& k) { return SignedHash(Fnv1a(k), kPartitions); }},
      {"CRC32Balancer", [](const std::string& k) { return Crc(k, kPartitions); }},
      {"ReferenceHash", [](const std::string& k) { return Masked(Fnv1a(k), kPartitions); }},
      {"Murmur2Balancer", [](const std::string& k) { return Masked(Murmur2(k), kPartitions); }},
      {"hash", [](const std::string& k) { return Crc(k, kPartitions); }},  // the client's default: CRC-32
  };
  // The keys tell the balancers apart (otherwise this test could not fail).
  for (size_t a = 0; a < cases.size(); ++a) {
    for (size_t b = a + 1; b < cases.size(); ++b) {
      // "hash" expects the same CRC-32 partitions as CRC32Balancer, so that pair could never
      // differ and has to be left out.
      if (cases[a].balancer == "hash" || cases[b].balancer == "hash") continue;
      int differ = 0;
      for (const auto& k : keys) differ += cases[a].want(k) != cases[b].want(k);
      EXPECT_GT(differ, 0) << cases[a].balancer << " vs " << cases[b].balancer;
    }
  }
  for (const auto& c : cases) {
    // The suffix is 1 for "hash" and 0 otherwise, giving bal-Hash-0 and bal-hash-1, so the two
    // topics differ by more than letter case.
    const std::string topic =
        "bal-" + (c.balancer.empty() ? std::string("none") : c.balancer) + "-" + std::to_string(c.balancer == "hash");
    MockCluster::Get().CreateTopic(topic, kPartitions);
    auto cfg = Config();
    cfg.Balancer = c.balancer;
    auto conn = mq::NewKafkaClient(cfg);
    ASSERT_TRUE(conn.ok()) << conn.status().message();
    for (const auto& k : keys) {
      std::vector<std::string> parts = {topic};
      // Publish takes parts and joins them with slashes, so splitting the key here makes the
      // message arrive with exactly k as its key.
      for (auto p : mq::SplitTopic(k, "/", -1)) parts.push_back(p);
      ASSERT_TRUE(conn->mq->Publish(core::Context(), parts, k).ok());
    }
    ASSERT_TRUE(AsKafka(*conn)->Flush(20s));
    conn->close();
    const auto got = ReadAll(topic, kPartitions, keys.size());
    ASSERT_EQ(got.size(), keys.size()) << c.balancer;
    // The expectation is computed from the key that was read back, so the order in which the
    // partitions are read does not matter.
    for (const auto& r : got) EXPECT_EQ(r.partition, c.want(r.key)) << c.balancer << " key " << r.key;
  }
}

TEST(KafkaPublishTest, ConfiguredPartitionTakesEveryMessage) {
  MockCluster::Get().CreateTopic("fixed-part", 4);
  auto cfg = Config();
  cfg.Partition = 2;
  // A balancer is set as well, to show that the fixed partition takes precedence over it.
  cfg.Balancer = "Murmur2Balancer";
  auto conn = mq::NewKafkaClient(cfg);
  ASSERT_TRUE(conn.ok());
  for (int i = 0; i < 12; ++i) {
    ASSERT_TRUE(conn->mq->Publish(core::Context(), {"fixed-part", "p", std::to_string(i)}, "v").ok());
  }
  ASSERT_TRUE(AsKafka(*conn)->Flush(20s));
  conn->close();
  // All four partitions are read, so a message that went astray would show up with its partition
  // number.
  const auto got = ReadAll("fixed-part", 4, 12);
  ASSERT_EQ(got.size(), 12u);
  for (const auto& r : got) EXPECT_EQ(r.partition, 2) << r.key;
}

TEST(KafkaPublishTest, UndeliverableMessagesAreCountedFailedNeverDelivered) {
  // A partition that does not exist: the client refuses each message once it
  // knows the topic, either at once or on the delivery thread.
  MockCluster::Get().CreateTopic("few-parts", 1);
  auto cfg = Config();
  // The topic has only partition 0, so no message can be placed.
  cfg.Partition = 5;
  auto conn = mq::NewKafkaClient(cfg);
  ASSERT_TRUE(conn.ok());
  auto k = AsKafka(*conn);
  // Publish may refuse a message at once, and such a message never enters accepted. If 2 of the 5
  // are refused, accepted and failed must both be 3.
  int refused = 0;
  for (int i = 0; i < 5; ++i) {
    auto st = conn->mq->Publish(core::Context(), {"few-parts", "d", std::to_string(i)}, "v");
    if (!st.ok()) {
      ++refused;
      EXPECT_EQ(st.message().rfind("发送消息错误:", 0), 0u) << st.message();
    }
  }
  ASSERT_TRUE(k->Flush(40s));
  const auto s = k->Stats();
  EXPECT_EQ(s.delivered, 0u);
  EXPECT_EQ(s.failed, s.accepted);
  EXPECT_EQ(s.accepted + static_cast<uint64_t>(refused), 5u);
  conn->close();
}

TEST(KafkaPublishTest, BrokerGoneAtCloseReportsTheQueuedMessagesFailed) {
  // A cluster of its own, taken down before the messages can leave.
  char err[256];
  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  rd_kafka_conf_set(conf, "log_level", "2", err, sizeof err);
  KafkaHandle rk(rd_kafka_new(RD_KAFKA_PRODUCER, conf, err, sizeof err));
  ClusterHandle cluster(rd_kafka_mock_cluster_new(rk.get(), 1));
  ASSERT_EQ(rd_kafka_mock_topic_create(cluster.get(), "gone", 1, 1), RD_KAFKA_RESP_ERR_NO_ERROR);
  mq::KafkaConfig cfg;
  cfg.Brokers = {rd_kafka_mock_cluster_bootstraps(cluster.get())};
  auto conn = mq::NewKafkaClient(cfg);
  ASSERT_TRUE(conn.ok()) << conn.status().message();
  auto k = AsKafka(*conn);
  // One delivered message proves that the link worked, so the later failures come from the broker
  // going down and not from the setup.
  ASSERT_TRUE(conn->mq->Publish(core::Context(), {"gone", "d", "0"}, "before").ok());
  ASSERT_TRUE(k->Flush(20s));
  ASSERT_EQ(k->Stats().delivered, 1u);

  ASSERT_EQ(rd_kafka_mock_broker_set_down(cluster.get(), 1), RD_KAFKA_RESP_ERR_NO_ERROR);
  int accepted = 0;
  for (int i = 0; i < 20; ++i) {
    // The broker is already down, yet the client may still take messages into its queue. Only the
    // ones it took are expected in the statistics.
    if (conn->mq->Publish(core::Context(), {"gone", "d", std::to_string(i)}, "after").ok()) ++accepted;
  }
  conn->close();  // gives them a few seconds, then reports what is left as failed
  // k shares ownership of the transport, so the counters can still be read after close.
  const auto s = k->Stats();
  // The extra one is the message delivered before the outage. If all 20 later ones are accepted,
  // accepted is 21, delivered 1 and failed 20.
  EXPECT_EQ(s.accepted, 1u + accepted);
  EXPECT_EQ(s.delivered + s.failed, s.accepted);
  EXPECT_EQ(s.delivered, 1u);
}

// ---- outages and leader moves, through the store-and-forward layer ----

// A mock cluster of the test's own, whose brokers the test takes down.
class OwnCluster {
 public:
  explicit OwnCluster(int brokers) : brokers_(brokers) {
    char err[256];
    rd_kafka_conf_t* conf = rd_kafka_conf_new();
    rd_kafka_conf_set(conf, "log_level", "2", err, sizeof err);
    rk_.reset(rd_kafka_new(RD_KAFKA_PRODUCER, conf, err, sizeof err));
    cluster_.reset(rd_kafka_mock_cluster_new(rk_.get(), brokers));
    bootstrap_ = rd_kafka_mock_cluster_bootstraps(cluster_.get());
  }
  const std::string& bootstrap() const { return bootstrap_; }
  rd_kafka_mock_cluster_t* get() { return cluster_.get(); }
  void SetAll(bool up) {
    // Mock brokers are numbered from 1, so the loop covers 1 to brokers_ inclusive.
    for (int id = 1; id <= brokers_; ++id) {
      ASSERT_EQ(
          up ? rd_kafka_mock_broker_set_up(cluster_.get(), id) : rd_kafka_mock_broker_set_down(cluster_.get(), id),
          RD_KAFKA_RESP_ERR_NO_ERROR);
    }
  }

 private:
  const int brokers_;
  // Declared before cluster_ so that the cluster is destroyed before the client instance it runs
  // in.
  KafkaHandle rk_;
  ClusterHandle cluster_;
  std::string bootstrap_;
};

// Connection events as the store-and-forward layer passes them on.
class Events final : public mq::Callback {
 public:
  core::Status Connect(mq::MQ&) override { return Bump(connects_); }
  core::Status Lost(mq::MQ&) override { return Bump(losses_); }
  // Counts are cumulative since construction, so n is a total, not a number of further events; an
  // event that came before the call counts too.
  bool WaitConnects(int n) { return Wait(connects_, n); }
  bool WaitLosses(int n) { return Wait(losses_, n); }

 private:
  core::Status Bump(int& counter) {
    {
      std::lock_guard lk(mu_);
      ++counter;
    }
    cv_.notify_all();
    return core::Status::Ok();
  }
  bool Wait(const int& counter, int n) {
    // The counter comes by reference and is read only in the predicate, which runs under the lock.
    // A notification sent before the wait began is not missed, because the predicate is checked
    // first. Returns false after 30 s.
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 30s, [&] { return counter >= n; });
  }
  std::mutex mu_;
  std::condition_variable cv_;
  int connects_ = 0;
  int losses_ = 0;
};

// Publishes numbered messages, one every `pause`, keyed in turn by `keys`
// devices, until stopped.
class Numbers {
 public:
  Numbers(mq::MQ& mq, std::string topic, int keys, std::chrono::microseconds pause)
      : mq_(mq), topic_(std::move(topic)), keys_(keys), pause_(pause), thread_([this] { Run(); }) {}
  // Joins the thread on every way out, including an ASSERT that returns early from the test.
  ~Numbers() { Stop(); }
  // May be called repeatedly, as joinable guards the join. After it returns no more messages come,
  // so the result is the final total.
  int64_t Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return published_;
  }
  bool WaitPublished(int64_t n) {
    return testsupport::Eventually([&] { return published_.load() >= n; }, 60s);
  }
  int64_t published() const { return published_; }
  int failures() const { return failures_; }

 private:
  void Run() {
    while (!stop_) {
      // Only this thread writes published_, so reading it and storing n later cannot lose an
      // update. Numbering starts at 1.
      const int64_t n = published_ + 1;
      // With 3 keys the numbers 1, 2, 3, 4 go to d1, d2, d0, d1, so each key's numbers increase.
      const std::string device = "d" + std::to_string(n % keys_);
      // A failed publish still uses up its number, so it would later show as lost besides being
      // counted here.
      if (!mq_.Publish(core::Context(), {topic_, "p1", device}, std::to_string(n)).ok()) ++failures_;
      // Stored after Publish has returned, so a reader that sees n knows the call for n is over.
      published_ = n;
      std::this_thread::sleep_for(pause_);
    }
  }
  // Held by reference and used by the thread, so the queue must outlive this object.
  mq::MQ& mq_;
  const std::string topic_;
  const int keys_;
  const std::chrono::microseconds pause_;
  std::atomic<bool> stop_{false};
  std::atomic<int64_t> published_{0};
  std::atomic<int> failures_{0};
  // Declared last: members are initialised in declaration order, so the flags and counters exist
  // before the thread starts reading them.
  std::thread thread_;
};

// Each number of 1..total read back; per key, first seen in increasing
// order. `repeats` counts the numbers read more than once.
testing::AssertionResult EveryNumberInKeyOrder(const std::vector<Read>& got, int64_t total, int64_t* repeats) {
  // One slot more than total, so a number is its own index; slot 0 stays unused.
  std::vector<int> seen(static_cast<size_t>(total) + 1, 0);
  std::map<std::string, int64_t> last;  // per key, the largest number first seen
  *repeats = 0;
  for (const Read& r : got) {
    const int64_t n = std::stoll(r.value);
    if (n < 1 || n > total) return testing::AssertionFailure() << "never published: " << n;
    // Later sightings are counted and skip the order check, since a message sent again may arrive
    // behind newer ones. For one key 1, 4, 1, 7 passes with one repeat, while 1, 7, 4 fails at 4.
    if (seen[static_cast<size_t>(n)]++ > 0) {
      ++*repeats;
      continue;
    }
    // A key seen for the first time starts at 0, below any valid number, so its first message
    // passes.
    int64_t& prev = last[r.key];
    if (n < prev) return testing::AssertionFailure() << "key " << r.key << ": " << n << " after " << prev;
    prev = n;
  }
  for (int64_t n = 1; n <= total; ++n) {
    if (seen[static_cast<size_t>(n)] == 0) return testing::AssertionFailure() << n << " was lost";
  }
  return testing::AssertionSuccess();
}

TEST(KafkaOutageTest, AllBrokersDownLongerThanTheDeliveryLimitLosesNothing) {
  OwnCluster cluster(1);
  ASSERT_EQ(rd_kafka_mock_topic_create(cluster.get(), "outage", 1, 1), RD_KAFKA_RESP_ERR_NO_ERROR);
  mq::KafkaConfig cfg;
  cfg.Brokers = {cluster.bootstrap()};
  // The client gives a message up after 2 s; the outage lasts more than twice that.
  cfg.MessageTimeout = 2s;
  const logger::Logger saved = logger::Default();
  auto sink = std::make_shared<logger::testing::MemorySink>();
  // The logger is replaced before the client is made, so that the lines about the loss end up in
  // the sink.
  logger::SetDefault(logger::testing::MakeLogger(sink, false));
  // Puts the earlier logger back on every exit, including a failed ASSERT. It refers to the outer
  // saved, which is declared first and so lives longer.
  struct Restore {
    const logger::Logger& saved;
    ~Restore() { logger::SetDefault(saved); }
  } restore{saved};
  auto inner = mq::NewKafkaClient(cfg);
  ASSERT_TRUE(inner.ok()) << inner.status().message();
  auto buffered = mq::BufferedMQ::Create(inner->mq, mq::BufferConfig{});
  ASSERT_TRUE(buffered.ok());
  auto events = std::make_shared<Events>();
  (*buffered)->Callback(events);

  // Declared after buffered, so on an early return its thread is joined before the queue it
  // publishes to is destroyed.
  Numbers load(**buffered, "outage", 3, 5ms);  // about 200 a second
  ASSERT_TRUE(load.WaitPublished(200));
  cluster.SetAll(false);
  // The loss is noticed some time after the brokers stop, so the test waits for the event before
  // it checks connected().
  ASSERT_TRUE(events->WaitLosses(1));
  EXPECT_FALSE((*buffered)->connected());  // what the gauge and readiness show
  // The outage is announced with the client's reason for it, the one the
  // transport logs with the loss.
  const auto lineWith = [&](const std::string& text) {
    for (const auto& r : sink->records()) {
      if (const size_t at = r.find(text); at != std::string::npos) {
        const size_t end = r.find('"', at);
        // Returns what follows text up to the next double quote, or to the end of the record. In
        // "lost: timed out" the text "lost: " yields timed out. The separate "(no line)" result
        // keeps a missing record apart from an empty reason.
        return r.substr(at + text.size(), end == std::string::npos ? std::string::npos : end - at - text.size());
      }
    }
    return std::string("(no line)");
  };
  ASSERT_TRUE(testsupport::Eventually([&] { return lineWith("消息队列不可用, 消息暂存待发: ") != "(no line)"; }, 20s));
  // Which reason comes first (the client's loss report or a send that
  // failed on the dying link) depends on timing; either is a cause, "-" is not.
  EXPECT_NE(lineWith("kafka 连接断开: "), "(no line)");
  const std::string cause = lineWith("消息队列不可用, 消息暂存待发: ");
  EXPECT_NE(cause, "-");
  EXPECT_NE(cause, "");
  const int64_t at_loss = load.published();
  const auto down_since = std::chrono::steady_clock::now();
  // Down for 5 s and 500 messages at least: every message the client held
  // has outlived its delivery limit.
  ASSERT_TRUE(testsupport::Eventually(
      [&] { return std::chrono::steady_clock::now() - down_since >= 5s && load.published() >= at_loss + 500; }, 60s));
  // At least 500 messages were published after at_loss was taken, with no broker to deliver to, so
  // they must all be waiting in the buffer.
  EXPECT_GE((*buffered)->Stats().pending, 500u);
  const int64_t at_return = load.published();
  cluster.SetAll(true);
  ASSERT_TRUE(events->WaitConnects(1));
  EXPECT_TRUE((*buffered)->connected());
  // Publishing goes on for 200 more messages, so new traffic meets the backlog while it is being
  // sent and the order per key is put to the test.
  ASSERT_TRUE(load.WaitPublished(load.published() + 200));
  const int64_t total = load.Stop();
  EXPECT_EQ(load.failures(), 0);
  // Stop ends the publishing but not the sending, so the backlog must drain before the topic is
  // read.
  ASSERT_TRUE((*buffered)->WaitDrained(60s)) << (*buffered)->Stats().pending;

  const auto got = ReadAll("outage", 1, static_cast<size_t>(total), 30s, cluster.bootstrap());
  int64_t repeats = 0;
  EXPECT_TRUE(EveryNumberInKeyOrder(got, total, &repeats));
  const mq::BufferStats s = (*buffered)->Stats();
  // Dropped and rejected must both stay zero: the outage had to fit into the buffer with no
  // message discarded or turned away.
  EXPECT_EQ(s.dropped, 0u);
  EXPECT_EQ(s.rejected, 0u);
  EXPECT_LE(static_cast<uint64_t>(repeats), s.resent);
  std::printf(
      "%lld published, %lld while every broker was down (5 s, delivery limit 2 s), %llu kept, "
      "%llu sent again, %lld read twice, 0 lost\n",
      static_cast<long long>(total), static_cast<long long>(at_return - at_loss),
      static_cast<unsigned long long>(s.buffered), static_cast<unsigned long long>(s.resent),
      static_cast<long long>(repeats));
  (*buffered)->Close(0ms);
  // Closed after the buffered layer, which sends through this transport.
  inner->close();
}

TEST(KafkaOutageTest, LeaderMovesWithAllAcksAndIdempotenceLoseAndDuplicateNothing) {
  OwnCluster cluster(3);
  constexpr int kPartitions = 2;
  // Three replicas on three brokers.
  ASSERT_EQ(rd_kafka_mock_topic_create(cluster.get(), "moves", kPartitions, 3), RD_KAFKA_RESP_ERR_NO_ERROR);
  mq::KafkaConfig cfg;
  cfg.Brokers = {cluster.bootstrap()};
  cfg.RequiredAcks = "all";
  cfg.Idempotent = true;
  auto inner = mq::NewKafkaClient(cfg);
  ASSERT_TRUE(inner.ok()) << inner.status().message();
  auto buffered = mq::BufferedMQ::Create(inner->mq, mq::BufferConfig{});
  ASSERT_TRUE(buffered.ok());

  Numbers load(**buffered, "moves", 4, 1ms);
  ASSERT_TRUE(load.WaitPublished(200));
  // Every 100 ms the leader of each partition moves to the next broker.
  for (int move = 1; move <= 20; ++move) {
    for (int p = 0; p < kPartitions; ++p) {
      // Broker ids run from 1 to 3. Move 1 puts partition 0 on broker 2 and partition 1 on broker
      // 3; move 2 puts them on 3 and 1. The p term keeps the two leaders on different brokers.
      ASSERT_EQ(rd_kafka_mock_partition_set_leader(cluster.get(), "moves", p, 1 + (move + p) % 3),
                RD_KAFKA_RESP_ERR_NO_ERROR);
    }
    const int64_t before = load.published();
    // At least 50 more messages are published after each move, so every new leader is set while
    // traffic is flowing.
    ASSERT_TRUE(load.WaitPublished(before + 50));
    std::this_thread::sleep_for(100ms);
  }
  const int64_t total = load.Stop();
  EXPECT_EQ(load.failures(), 0);
  ASSERT_TRUE((*buffered)->WaitDrained(60s)) << (*buffered)->Stats().pending;

  // ReadAll stops after total messages, so a duplicate would take the place of a later number:
  // with 3 published and 1, 2, 2, 3 stored, it returns 1, 2, 2, and 3 counts as lost.
  const auto got = ReadAll("moves", kPartitions, static_cast<size_t>(total), 30s, cluster.bootstrap());
  int64_t repeats = 0;
  EXPECT_TRUE(EveryNumberInKeyOrder(got, total, &repeats));
  EXPECT_EQ(repeats, 0);
  EXPECT_EQ(got.size(), static_cast<size_t>(total));
  const mq::BufferStats s = (*buffered)->Stats();
  // A leader move must stay invisible to the store-and-forward layer: the Kafka client does the
  // retrying, and nothing is handed to it a second time.
  EXPECT_EQ(s.resent, 0u);
  EXPECT_EQ(s.dropped, 0u);
  // Each message leaves by exactly one of two ways, straight through or out of the buffer, so the
  // two counts add up to the total.
  EXPECT_EQ(s.direct + s.flushed, static_cast<uint64_t>(total));
  std::printf("%lld published over 20 leader moves of %d partitions, each read exactly once\n",
              static_cast<long long>(total), kPartitions);
  (*buffered)->Close(0ms);
  inner->close();
}

TEST(KafkaOutageTest, RequiredAcksAndIdempotenceAreChecked) {
  const struct {
    const char* acks;
    bool idempotent;
    const char* want;  // the client's setting, or the start-up error
  } cases[] = {
      {"", false, "1"},
      {"leader", false, "1"},
      {"LEADER", false, "1"},
      {"all", false, "all"},
      {"", true, "all"},
      {"All", true, "all"},
      {"leader", true, "'mq.kafka.idempotent' true needs 'mq.kafka.requiredAcks' all (or unset), not leader"},
      {"2", false, "'mq.kafka.requiredAcks' should be leader or all: \"2\" is neither"},
  };
  for (const auto& c : cases) {
    auto r = mq::KafkaRequiredAcks(c.acks, c.idempotent);
    // One column serves both outcomes: the value is compared on success and the message on
    // failure, so a refusal where a value is expected fails with its text.
    EXPECT_EQ(r.ok() ? *r : r.status().message(), c.want) << c.acks << " " << c.idempotent;
  }
  mq::KafkaConfig cfg;
  cfg.Brokers = {MockCluster::Get().bootstrap()};
  cfg.RequiredAcks = "leader";
  cfg.Idempotent = true;
  // The same rule has to stop the client's start too. The broker is reachable, so the refusal
  // comes from the settings alone.
  EXPECT_EQ(mq::NewKafkaClient(cfg).status().message(),
            "'mq.kafka.idempotent' true needs 'mq.kafka.requiredAcks' all (or unset), not leader");
}

// ---- consuming ----

struct Received {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<std::string, std::vector<std::string>>> topics;
  std::vector<std::string> payloads;

  // The handler captures this, so the object has to stay alive while messages can still arrive.
  // The payload is only a view, and emplace_back copies it into a string.
  mq::Handler Handler() {
    return [this](const std::string& topic, const std::vector<std::string>& parts, std::string_view payload) {
      std::lock_guard lk(mu);
      topics.emplace_back(topic, parts);
      payloads.emplace_back(payload);
      cv.notify_all();
    };
  }
};

TEST(KafkaConsumeTest, PatternFiltersTheTopicsMessagesLevelByLevel) {
  MockCluster::Get().CreateTopic("cons-data", 1);
  auto cfg = Config();
  cfg.GroupID = "g-pattern";
  auto conn = mq::NewKafkaClient(cfg);
  ASSERT_TRUE(conn.ok());
  Received got;
  ASSERT_TRUE(conn->mq->Consume(core::Context(), {"cons-data", "p.1", "t1", "#"}, 2, got.Handler()).ok());
  EXPECT_EQ(conn->mq->Consume(core::Context(), {}, 2, got.Handler()).message(), "topic为空");

  // A new group starts at the newest offset: send rounds until one arrives.
  // In each round the non-matching messages precede the matching one in the
  // single partition, so any of them let through would arrive first.
  const auto until = std::chrono::steady_clock::now() + 60s;
  bool arrived = false;
  while (!arrived && std::chrono::steady_clock::now() < until) {
    // The first two topics each miss the pattern in one level: "px1" would match only if the dot
    // meant any character, and "t2" is the wrong third level.
    for (const auto& p : std::vector<std::vector<std::string>>{
             {"cons-data", "px1", "t1", "d1"}, {"cons-data", "p.1", "t2", "d1"}, {"cons-data", "p.1", "t1", "d1"}}) {
      ASSERT_TRUE(conn->mq->Publish(core::Context(), p, p[2]).ok());
    }
    // The lock is taken anew in each round and released at its end, so the handler can record
    // messages while the next round is being published.
    std::unique_lock lk(got.mu);
    arrived = got.cv.wait_for(lk, 500ms, [&] { return !got.topics.empty(); });
  }
  ASSERT_TRUE(arrived);
  std::lock_guard lk(got.mu);
  EXPECT_EQ(got.topics[0].first, "cons-data/p.1/t1/d1");
  // The handler gets two parts, the Kafka topic and the whole key; the key is not split into its
  // levels.
  EXPECT_EQ(got.topics[0].second, (std::vector<std::string>{"cons-data", "p.1/t1/d1"}));
  EXPECT_EQ(got.payloads[0], "t1");
  for (const auto& [topic, parts] : got.topics) EXPECT_EQ(topic, "cons-data/p.1/t1/d1");
  conn->close();
}

class RecordingCallback : public mq::Callback {
 public:
  core::Status Connect(mq::MQ&) override { return Note("connect"); }
  core::Status Lost(mq::MQ&) override { return Note("lost"); }
  // Returns all events so far once there are n of them or the timeout has passed. It does not
  // report which happened, so callers compare the list.
  std::vector<std::string> WaitFor(size_t n, std::chrono::milliseconds timeout) {
    std::unique_lock lk(mu_);
    cv_.wait_for(lk, timeout, [&] { return events_.size() >= n; });
    return events_;
  }

 private:
  core::Status Note(const char* what) {
    std::lock_guard lk(mu_);
    events_.emplace_back(what);
    cv_.notify_all();
    return core::Status::Ok();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> events_;
};

// Fails every event; the callbacks after it must still run.
class FailingCallback : public mq::Callback {
 public:
  // One event fails by throwing and the other by returning an error, so both kinds of failure are
  // covered.
  core::Status Connect(mq::MQ&) override { throw std::runtime_error("connect broke"); }
  core::Status Lost(mq::MQ&) override { return core::Error("lost broke"); }
};

TEST(KafkaConsumeTest, EndedSubscriptionRunsLostThenConnectCallbacksAfterASecond) {
  MockCluster::Get().CreateTopic("cons-renew", 1);
  auto cfg = Config();
  cfg.GroupID = "g-renew";
  // The renewal waits on this clock, so the test decides when the second has passed and no real
  // time is spent on it.
  core::ManualClock clock;
  auto conn = mq::NewKafkaClient(cfg, clock);
  ASSERT_TRUE(conn.ok());
  auto cb = std::make_shared<RecordingCallback>();
  // Registered ahead of cb on purpose: cb records both events only if a failing callback does not
  // stop the ones after it.
  conn->mq->Callback(std::make_shared<FailingCallback>());
  conn->mq->Callback(cb);
  auto [ctx, cancel] = core::Context().Child();
  Received got;
  ASSERT_TRUE(conn->mq->Consume(ctx, {"cons-renew", "#"}, -1, got.Handler()).ok());
  // Cancelling the context ends the subscription without a call to UnSubscription, and that is the
  // case which must trigger the renewal.
  cancel();
  // The renewal's pause has begun: no callback runs before it has passed.
  ASSERT_TRUE(clock.AwaitWaits(1));
  EXPECT_EQ(clock.LatestWaitLength(), 1s);
  // Waiting for zero events succeeds at once, so this is a snapshot of what has been recorded so
  // far.
  EXPECT_TRUE(cb->WaitFor(0, 0ms).empty());
  clock.Advance(1s);
  EXPECT_EQ(cb->WaitFor(2, 30s), (std::vector<std::string>{"lost", "connect"}));

  // Ended on request: no callbacks.
  ASSERT_TRUE(conn->mq->Consume(core::Context(), {"cons-renew", "x"}, -1, got.Handler()).ok());
  // Ending through UnSubscription counts as a request, so no pause and no further events may
  // follow.
  ASSERT_TRUE(conn->mq->UnSubscription(core::Context(), {"cons-renew", "x"}).ok());
  EXPECT_EQ(conn->mq->UnSubscription(core::Context(), {}).message(), "topic为空");
  conn->close();
  // Asks for a third event that should not come, so the wait runs out after 10 ms and returns the
  // two from before. Neither the unsubscription nor close may add one.
  EXPECT_EQ(cb->WaitFor(3, 10ms).size(), 2u);
}

TEST(KafkaConsumeTest, TopicTheBrokerRefusesEndsTheSubscriptionWithTheRenewal) {
  rd_kafka_mock_topic_set_error(MockCluster::Get().cluster(), "refused-topic",
                                RD_KAFKA_RESP_ERR_TOPIC_AUTHORIZATION_FAILED);
  auto cfg = Config();
  cfg.GroupID = "g-missing";
  core::ManualClock clock;
  auto conn = mq::NewKafkaClient(cfg, clock);
  ASSERT_TRUE(conn.ok());
  auto cb = std::make_shared<RecordingCallback>();
  conn->mq->Callback(cb);
  Received got;
  // The context is never cancelled here. Consume still returns ok, because the broker's refusal
  // arrives later and ends the subscription from inside.
  ASSERT_TRUE(conn->mq->Consume(core::Context(), {"refused-topic", "#"}, -1, got.Handler()).ok());
  ASSERT_TRUE(clock.AwaitWaits(1));  // the renewal's pause
  // Advances by the length that was asked for, so this test does not depend on how long the pause
  // is.
  clock.Advance(clock.LatestWaitLength());
  const auto events = cb->WaitFor(2, 30s);
  // Fatal, because the two lines below index into the list. Only the first two events are checked,
  // and more are allowed.
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[0], "lost");
  EXPECT_EQ(events[1], "connect");
  conn->close();
}

}  // namespace
