// The process's counters, gauges and run-time histograms, and their text
// exposition for a Prometheus scraper.
//
// What the receive path counts (datagrams, script runs and their times, data
// points) goes into striped relaxed atomics: each thread adds to a stripe of
// its own, a cache line apart from the others, so that receive loops on
// several cores share no line and take no lock; a scrape sums the stripes.
// The rarer events count in the registry's own counter families. Values that another module already keeps (queue
// backlog, open streams, engine memory, socket drops) are read only when the
// endpoint is scraped, through probes that module registers.
//
// Every metric name starts with "udp_driver_"; README.md lists them.
//
// Thread-safety: every operation may be called from any thread at once.
// Probes run on the scraping thread while the probe list's lock is held: a
// probe must not register or remove probes.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/mutex.h"

namespace prometheus {
class Registry;
class Counter;
struct MetricFamily;
}  // namespace prometheus

namespace metrics {

enum class ScriptKind { kParse = 0, kCommand = 1, kTimer = 2 };
// kRejected and kUnknownDevice are parse outcomes only: the script ran but
// gave nothing usable (no array, an empty one, records without an id, values
// or a configured tag), or named only devices that are not configured.
enum class RunOutcome { kOk = 0, kFailed = 1, kTimeout = 2, kRejected = 3, kUnknownDevice = 4 };
enum class CommandOutcome { kSent = 0, kFailed = 1, kRejected = 2 };
enum class TimerOutcome { kOk = 0, kFailed = 1, kTimeout = 2, kSkipped = 3 };
enum class HealthVerdict { kServing = 0, kNotServing = 1, kUnknownService = 2, kNoAnswer = 3, kStreamsMissing = 4 };

// What the store-and-forward layer of one transport has counted.
struct QueueCounts {
  std::string transport;  // "mqtt", "rabbit", "kafka"
  uint64_t sent = 0;      // handed to the broker (directly or from the backlog)
  uint64_t failed = 0;    // refused and given up
  uint64_t buffered = 0;  // taken into the backlog while the broker was away
  uint64_t dropped = 0;   // dropped from a full backlog
  uint64_t pending = 0;   // waiting in the backlog now
  uint64_t resent = 0;    // sent again while the broker may have had them (possible duplicates)
};

// The values read at scrape time; a probe fills what it knows.
struct Snapshot {
  std::vector<QueueCounts> queues;
  // transport -> whether its broker connection is up
  std::map<std::string, bool> brokers;
  int64_t streams = -1;       // driver-manager request streams open; -1: no client
  int64_t engine_bytes = -1;  // bytes held by the script engines; -1: unknown
  // What keeps a part of the process from being ready, one line per part
  // (the readiness check adds them to its own).
  std::vector<std::string> not_ready;
  // link ("mqtt", "rabbit", "kafka", "driver_manager") -> TLS handshakes refused so far
  std::map<std::string, uint64_t> tls_failures;
};

using Probe = std::function<void(Snapshot&)>;

class Metrics {
 public:
  // The process-wide instance.
  static Metrics& Get();

  Metrics();
  ~Metrics();
  Metrics(const Metrics&) = delete;
  Metrics& operator=(const Metrics&) = delete;

  // One datagram of `bytes` taken from a listening socket.
  void Datagram(size_t bytes) noexcept {
    Stripe& s = Mine();
    s.datagrams.fetch_add(1, std::memory_order_relaxed);
    s.bytes.fetch_add(bytes, std::memory_order_relaxed);
  }
  // One run of a user script and how long it took.
  void ScriptRun(ScriptKind kind, RunOutcome outcome, std::chrono::steady_clock::duration took) noexcept;
  void Command(CommandOutcome outcome) noexcept;
  void TimerRun(TimerOutcome outcome) noexcept;
  void Health(HealthVerdict verdict) noexcept;
  // One data point handed to the queue (published) or refused by it.
  void Point(bool published) noexcept;

  // Kernel drops of a listening socket: `read` gives the socket's drop count
  // so far. When the socket goes (RemoveDrops), its last count stays in the
  // total, so the exposed counter never goes down.
  int AddDrops(std::function<uint64_t()> read);
  void RemoveDrops(int id);
  uint64_t Drops() const;

  // A probe run at every scrape until removed.
  int AddProbe(Probe probe);
  void RemoveProbe(int id);

  // The exposition: every family in the text format (version 0.0.4).
  std::string Text() const;
  // The scrape-time values alone (for readiness).
  Snapshot Read() const;

 private:
  std::vector<prometheus::MetricFamily> Own() const;

  static constexpr size_t kKindCount = 3;
  static constexpr size_t kOutcomeCount = 5;
  static constexpr size_t kBucketCount = 19;  // the run-time bounds and +Inf
  static constexpr size_t kStripeCount = 16;
  struct alignas(64) Stripe {
    std::atomic<uint64_t> datagrams{0};
    std::atomic<uint64_t> bytes{0};
    std::atomic<uint64_t> runs[kKindCount][kOutcomeCount] = {};
    // Runs by the first bound not below their time (not cumulative).
    std::atomic<uint64_t> run_buckets[kKindCount][kBucketCount] = {};
    std::atomic<double> run_seconds[kKindCount] = {};
    std::atomic<uint64_t> points[2] = {};  // published, failed
  };
  // The calling thread's stripe (threads take the stripes in turn).
  Stripe& Mine() noexcept;
  std::vector<prometheus::MetricFamily> Striped() const;

  std::unique_ptr<Stripe[]> stripes_;
  std::shared_ptr<prometheus::Registry> registry_;
  // Counter handles by enum value, made once.
  std::vector<prometheus::Counter*> commands_;
  std::vector<prometheus::Counter*> timers_;
  std::vector<prometheus::Counter*> health_;

  mutable core::Mutex mu_;  // the probe and drop-source lists
  int next_id_ GUARDED_BY(mu_) = 1;
  std::map<int, Probe> probes_ GUARDED_BY(mu_);
  std::map<int, std::function<uint64_t()>> drops_ GUARDED_BY(mu_);
  uint64_t retired_drops_ GUARDED_BY(mu_) = 0;
};

// Bytes of memory resident for this process (from /proc/self/statm); 0 when unreadable.
uint64_t ResidentBytes();

// Removes a probe when it goes out of scope.
class ProbeHandle {
 public:
  ProbeHandle() = default;
  explicit ProbeHandle(Probe p) : id_(Metrics::Get().AddProbe(std::move(p))) {}
  ~ProbeHandle() { reset(); }
  ProbeHandle(ProbeHandle&& o) noexcept : id_(o.id_) { o.id_ = 0; }
  ProbeHandle& operator=(ProbeHandle&& o) noexcept {
    if (this != &o) {
      reset();
      id_ = o.id_;
      o.id_ = 0;
    }
    return *this;
  }
  void reset() {
    if (id_ != 0) Metrics::Get().RemoveProbe(id_);
    id_ = 0;
  }

 private:
  int id_ = 0;
};

}  // namespace metrics
