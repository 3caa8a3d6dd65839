// How fast a backlog built up during a broker outage is sent once the broker
// is back, through the real MQTT transport to a real broker.
//
//   outage_flush <mqtt-port> <mqtt-password> [messages] [payload-bytes]
//
// The outage is a gate in front of the transport: closed, a publish fails as
// an unreachable broker's would; opened, it passes and the buffer is told the
// connection is back. So the figures are the backlog's own cost plus the
// transport's, without the reconnection time. For the memory backlog and the
// disk spool (fsync every second, in a temporary directory) it prints: how
// fast messages were taken in while down, how fast they were sent after the
// gate opened, and how many a subscriber on the broker received. First it
// compares publishing while connected straight to the transport and through
// the buffer.
//
//   outage_flush --kafka [outage-seconds] [messages-per-second] [acks] [idempotent]
//
// A Kafka outage end to end, with the real delivery limit of the client (30 s):
// librdkafka's mock cluster (one broker, topic "data" with one partition) in
// this process, the Kafka transport behind the store-and-forward layer in
// memory; numbered messages at the given rate (default 100/s) for 5 s, then
// every broker down for the given time (default 40 s) while the messages go
// on, then 5 s more. The topic is read back from the start: it prints what
// was published, what came while the brokers were down, what was read, lost
// and read twice, and the layer's counts. `acks` is mq.kafka.requiredAcks
// (leader or all), `idempotent` 1 turns on mq.kafka.idempotent.
#include <librdkafka/rdkafka.h>
// The mock cluster header needs rdkafka.h first.
#include <librdkafka/rdkafka_mock.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/unique_handle.h"
#include "logger/logger.h"
#include "sdk/mq/buffered.h"
#include "sdk/mq/kafka.h"
#include "sdk/mq/mq.h"
#include "sdk/mq/mqtt.h"

namespace {

using Clock = std::chrono::steady_clock;

class Gate final : public mq::MQ {
 public:
  explicit Gate(std::shared_ptr<mq::MQ> inner) : inner_(std::move(inner)) {}
  void Callback(std::shared_ptr<mq::Callback> cb) override {
    std::lock_guard lk(mu_);
    cbs_.push_back(std::move(cb));
  }
  core::Status Consume(const core::Context& c, const std::vector<std::string>& p, int n, mq::Handler h) override {
    return inner_->Consume(c, p, n, std::move(h));
  }
  core::Status UnSubscription(const core::Context& c, const std::vector<std::string>& p) override {
    return inner_->UnSubscription(c, p);
  }
  core::Status Publish(const core::Context& c, const std::vector<std::string>& p, std::string_view b) override {
    if (!open_.load(std::memory_order_acquire)) return mq::Unavailable(core::Error("gate closed"));
    return inner_->Publish(c, p, b);
  }
  void Set(bool open) {
    open_ = open;
    std::vector<std::shared_ptr<mq::Callback>> cbs;
    {
      std::lock_guard lk(mu_);
      cbs = cbs_;
    }
    for (auto& cb : cbs) (void)(open ? cb->Connect(*this) : cb->Lost(*this));
  }

 private:
  std::shared_ptr<mq::MQ> inner_;
  std::atomic<bool> open_{true};
  std::mutex mu_;
  std::vector<std::shared_ptr<mq::Callback>> cbs_;
};

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

using KafkaHandle = core::UniqueHandle<rd_kafka_t, rd_kafka_destroy>;
using ClusterHandle = core::UniqueHandle<rd_kafka_mock_cluster_t, rd_kafka_mock_cluster_destroy>;
using MessageHandle = core::UniqueHandle<rd_kafka_message_t, rd_kafka_message_destroy>;
using PartitionListHandle = core::UniqueHandle<rd_kafka_topic_partition_list_t, rd_kafka_topic_partition_list_destroy>;

// Every value of the topic's only partition, from the start; stops once
// `want` were read or nothing came for 10 s.
std::vector<std::string> ReadTopic(const std::string& bootstrap, const std::string& topic, size_t want) {
  char err[256];
  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  rd_kafka_conf_set(conf, "bootstrap.servers", bootstrap.c_str(), err, sizeof err);
  rd_kafka_conf_set(conf, "group.id", "outage-flush-reader", err, sizeof err);
  rd_kafka_conf_set(conf, "log_level", "2", err, sizeof err);
  KafkaHandle rk(rd_kafka_new(RD_KAFKA_CONSUMER, conf, err, sizeof err));
  PartitionListHandle parts(rd_kafka_topic_partition_list_new(1));
  rd_kafka_topic_partition_list_add(parts.get(), topic.c_str(), 0)->offset = RD_KAFKA_OFFSET_BEGINNING;
  rd_kafka_assign(rk.get(), parts.get());
  std::vector<std::string> out;
  auto last = Clock::now();
  while (out.size() < want && Clock::now() - last < std::chrono::seconds(10)) {
    MessageHandle m(rd_kafka_consumer_poll(rk.get(), 100));
    if (m == nullptr) continue;
    if (m->err == RD_KAFKA_RESP_ERR_NO_ERROR) {
      out.emplace_back(static_cast<const char*>(m->payload), m->len);
      last = Clock::now();
    }
  }
  rd_kafka_consumer_close(rk.get());
  return out;
}

int KafkaOutage(int seconds, int rate, const std::string& acks, bool idempotent) {
  char err[256];
  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  rd_kafka_conf_set(conf, "log_level", "2", err, sizeof err);
  KafkaHandle rk(rd_kafka_new(RD_KAFKA_PRODUCER, conf, err, sizeof err));
  ClusterHandle cluster(rd_kafka_mock_cluster_new(rk.get(), 1));
  rd_kafka_mock_topic_create(cluster.get(), "data", 1, 1);
  const std::string bootstrap = rd_kafka_mock_cluster_bootstraps(cluster.get());

  mq::KafkaConfig kc;
  kc.Brokers = {bootstrap};
  kc.RequiredAcks = acks;
  kc.Idempotent = idempotent;
  auto inner = mq::NewKafkaClient(kc);
  if (!inner.ok()) {
    std::fprintf(stderr, "kafka: %s\n", inner.status().message().c_str());
    return 1;
  }
  auto b = mq::BufferedMQ::Create(inner->mq, mq::BufferConfig{});
  if (!b.ok()) return 1;

  std::atomic<bool> stop{false};
  std::atomic<int64_t> published{0};
  std::thread load([&] {
    const auto step = std::chrono::microseconds(1000000 / std::max(rate, 1));
    auto next = Clock::now();
    while (!stop) {
      const int64_t n = published + 1;
      (void)(*b)->Publish(core::Context(), {"data", "p1", "t1", "d1"}, std::to_string(n));
      published = n;
      next += step;
      std::this_thread::sleep_until(next);
    }
  });
  std::this_thread::sleep_for(std::chrono::seconds(5));
  const int64_t at_down = published;
  rd_kafka_mock_broker_set_down(cluster.get(), 1);
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const int64_t at_up = published;
  rd_kafka_mock_broker_set_up(cluster.get(), 1);
  std::this_thread::sleep_for(std::chrono::seconds(5));
  stop = true;
  load.join();
  const int64_t total = published;
  (*b)->WaitDrained(std::chrono::minutes(2));
  const mq::BufferStats s = (*b)->Stats();
  const std::vector<std::string> got = ReadTopic(bootstrap, "data", static_cast<size_t>(total));
  std::vector<int> seen(static_cast<size_t>(total) + 1, 0);
  int64_t twice = 0, stray = 0;
  for (const std::string& v : got) {
    const int64_t n = std::atoll(v.c_str());
    if (n < 1 || n > total) {
      ++stray;
    } else if (seen[static_cast<size_t>(n)]++ > 0) {
      ++twice;
    }
  }
  int64_t lost = 0;
  for (int64_t n = 1; n <= total; ++n) lost += seen[static_cast<size_t>(n)] == 0 ? 1 : 0;
  std::printf(
      "kafka outage %d s at %d/s (acks %s%s): published %lld, while down %lld, read %zu, lost %lld, "
      "read twice %lld, other %lld; kept %llu, sent again %llu, dropped %llu, refused %llu\n",
      seconds, rate, acks.empty() ? "leader" : acks.c_str(), idempotent ? ", idempotent" : "",
      static_cast<long long>(total), static_cast<long long>(at_up - at_down), got.size(), static_cast<long long>(lost),
      static_cast<long long>(twice), static_cast<long long>(stray), static_cast<unsigned long long>(s.buffered),
      static_cast<unsigned long long>(s.resent), static_cast<unsigned long long>(s.dropped),
      static_cast<unsigned long long>(s.rejected));
  (*b)->Close(std::chrono::milliseconds(0));
  inner->close();
  return lost == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::string(argv[1]) == "--kafka") {
    logger::SetLevel(logger::WarnLevel);
    return KafkaOutage(argc > 2 ? std::atoi(argv[2]) : 40, argc > 3 ? std::atoi(argv[3]) : 100, argc > 4 ? argv[4] : "",
                       argc > 5 && std::string(argv[5]) == "1");
  }
  if (argc < 3) {
    std::fprintf(stderr,
                 "usage: %s <mqtt-port> <mqtt-password> [messages] [payload-bytes]\n"
                 "       %s --kafka [outage-seconds] [messages-per-second] [leader|all] [idempotent: 1]\n",
                 argv[0], argv[0]);
    return 2;
  }
  logger::SetLevel(logger::WarnLevel);
  const int port = std::atoi(argv[1]);
  const std::string password = argv[2];
  const uint64_t count = argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 100000;
  const size_t size = argc > 4 ? std::strtoull(argv[4], nullptr, 10) : 200;

  mq::MQTTConfig mc;
  mc.Host = "127.0.0.1";
  mc.Port = port;
  mc.Username = "admin";
  mc.Password = password;
  auto reader = mq::NewMQTTClient(mc);
  auto writer = mq::NewMQTTClient(mc);
  if (!reader.ok() || !writer.ok()) {
    std::fprintf(stderr, "broker: %s\n", (reader.ok() ? writer : reader).status().message().c_str());
    return 1;
  }
  std::atomic<uint64_t> received{0};
  const std::string topic = "bench-flush-" + std::to_string(::getpid());
  (void)reader->mq->Consume(core::Context(), {topic, "#"}, 0,
                            [&](const std::string&, const std::vector<std::string>&, std::string_view) {
                              received.fetch_add(1, std::memory_order_relaxed);
                            });
  auto gate = std::make_shared<Gate>(writer->mq);
  const std::string payload(size, 'x');
  const std::string dir = std::filesystem::temp_directory_path() / ("outage-flush-" + std::to_string(::getpid()));

  // While connected: a publish straight to the transport, and through the
  // buffer (which then adds one atomic load), one after the other.
  {
    auto b = mq::BufferedMQ::Create(gate, mq::BufferConfig{});
    if (!b.ok()) return 1;
    std::printf("%-22s %12s\n", "connected, publish via", "messages/s");
    for (int round = 0; round < 2; ++round) {
      for (mq::MQ* via : {static_cast<mq::MQ*>(writer->mq.get()), static_cast<mq::MQ*>(b->get())}) {
        const auto t0 = Clock::now();
        for (uint64_t i = 0; i < count; ++i) (void)via->Publish(core::Context(), {topic, "direct"}, payload);
        std::printf("%-22s %12.0f\n", via == writer->mq.get() ? "transport" : "buffer + transport",
                    static_cast<double>(count) / Seconds(Clock::now() - t0));
      }
    }
    (*b)->Close(std::chrono::milliseconds(0));
  }
  std::printf("%-7s %9s %7s %14s %14s %10s %9s\n", "backlog", "messages", "bytes", "kept/s (down)", "flushed/s (up)",
              "drain s", "received");
  for (const bool disk : {false, true}) {
    mq::BufferConfig cfg;
    cfg.Memory = count;
    cfg.MemoryLimit = 4096;
    if (disk) {
      cfg.Dir = dir;
      cfg.Disk = 4096;
    }
    auto b = mq::BufferedMQ::Create(gate, cfg);
    if (!b.ok()) {
      std::fprintf(stderr, "buffer: %s\n", b.status().message().c_str());
      return 1;
    }
    received = 0;
    gate->Set(false);
    const auto t0 = Clock::now();
    for (uint64_t i = 0; i < count; ++i) (void)(*b)->Publish(core::Context(), {topic, "p1", "t1", "d1"}, payload);
    const auto t1 = Clock::now();
    gate->Set(true);
    (*b)->WaitDrained(std::chrono::minutes(10));
    const auto t2 = Clock::now();
    for (int i = 0; i < 100 && received.load() < count; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::printf("%-7s %9llu %7zu %14.0f %14.0f %10.2f %9llu\n", disk ? "disk" : "memory",
                static_cast<unsigned long long>(count), size, static_cast<double>(count) / Seconds(t1 - t0),
                static_cast<double>(count) / Seconds(t2 - t1), Seconds(t2 - t1),
                static_cast<unsigned long long>(received.load()));
    std::fflush(stdout);
    (*b)->Close(std::chrono::milliseconds(0));
  }
  std::filesystem::remove_all(dir);
  writer->close();
  reader->close();
  return 0;
}
