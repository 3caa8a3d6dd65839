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
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "logger/logger.h"
#include "sdk/mq/buffered.h"
#include "sdk/mq/mq.h"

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

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <mqtt-port> <mqtt-password> [messages] [payload-bytes]\n", argv[0]);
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
