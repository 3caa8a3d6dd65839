/*
 * Counts what the driver does and renders it as Prometheus text. Frequent events go to per-thread
 * stripes of relaxed atomics, which Striped adds up on reading; rarer ones go to counters kept in
 * registry_. Values owned by other components are pulled in when needed, through drop readers and
 * probes registered under mu_. Text joins both sources: Own builds the striped and pulled
 * families, and the registry adds its counters.
 */
#include "sdk/metrics/metrics.h"

#include <prometheus/counter.h>
#include <prometheus/registry.h>
#include <prometheus/text_serializer.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <limits>

namespace metrics {
namespace {

// These label tables are indexed by the numeric value of the matching enum, so their order has to
// follow the enum's. Reordering one alone would put counts under the wrong label without any
// compile error.
constexpr const char* kKinds[] = {"parse", "command", "timer"};
constexpr const char* kRunOutcomes[] = {"ok", "failed", "timeout", "rejected", "unknown_device"};
constexpr const char* kCommandOutcomes[] = {"sent", "failed", "rejected"};
constexpr const char* kTimerOutcomes[] = {"ok", "failed", "timeout", "skipped"};
constexpr const char* kVerdicts[] = {"serving", "not_serving", "unknown_service", "no_answer", "streams_missing"};

// From a tenth of a millisecond (a small parse script) to a minute (a
// timer script at its default limit).
constexpr double kRunBounds[] = {0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05,
                                 0.1,    0.25,    0.5,    1,     2.5,    5,     10,   30,    60};

// Any type other than Counter is stored as a gauge; the histogram is therefore put together by
// hand in Striped.
prometheus::ClientMetric Value(prometheus::MetricType type, double v,
                               std::vector<prometheus::ClientMetric::Label> labels = {}) {
  prometheus::ClientMetric m;
  m.label = std::move(labels);
  if (type == prometheus::MetricType::Counter) {
    m.counter.value = v;
  } else {
    m.gauge.value = v;
  }
  return m;
}

prometheus::MetricFamily Family(const char* name, const char* help, prometheus::MetricType type) {
  prometheus::MetricFamily f;
  f.name = name;
  f.help = help;
  f.type = type;
  return f;
}

}  // namespace

Metrics& Metrics::Get() {
  static Metrics* m = new Metrics();  // never destroyed: threads may count until the process ends
  return *m;
}

Metrics::Metrics() : stripes_(new Stripe[kStripeCount]), registry_(std::make_shared<prometheus::Registry>()) {
  // One bucket more than there are bounds: 18 bounds make 19 buckets, the last for runs longer
  // than 60 seconds.
  static_assert(std::size(kRunBounds) + 1 == kBucketCount);
  static_assert(std::size(kKinds) == kKindCount && std::size(kRunOutcomes) == kOutcomeCount);
  auto& commands = prometheus::BuildCounter()
                       .Name("udp_driver_commands_total")
                       .Help("Device commands from the driver manager by outcome (sent, failed, rejected: unreadable)")
                       .Register(*registry_);
  // Creates each labelled counter up front, so it shows as 0 before its first event, and keeps a
  // pointer to it. The registry owns the counters, and the pointers hold as long as registry_
  // does. Command, TimerRun and Health then increment by index, without a label lookup.
  for (const char* o : kCommandOutcomes) commands_.push_back(&commands.Add({{"outcome", o}}));
  auto& timers = prometheus::BuildCounter()
                     .Name("udp_driver_timer_runs_total")
                     .Help("Device timer firings by outcome (ok, failed, timeout, skipped: the previous run was busy)")
                     .Register(*registry_);
  for (const char* o : kTimerOutcomes) timers_.push_back(&timers.Add({{"outcome", o}}));
  auto& health = prometheus::BuildCounter()
                     .Name("udp_driver_manager_health_checks_total")
                     .Help("Health checks of the driver-manager connection by verdict")
                     .Register(*registry_);
  for (const char* v : kVerdicts) health_.push_back(&health.Add({{"verdict", v}}));
}

Metrics::~Metrics() = default;

// Gives each thread a stripe on its first call, in turn, and keeps it for the thread's life.
// Beyond kStripeCount threads some share a stripe, which is why its fields are still atomics.
Metrics::Stripe& Metrics::Mine() noexcept {
  static std::atomic<size_t> next{0};
  thread_local size_t stripe = next.fetch_add(1, std::memory_order_relaxed) % kStripeCount;
  return stripes_[stripe];
}

void Metrics::ScriptRun(ScriptKind kind, RunOutcome outcome, std::chrono::steady_clock::duration took) noexcept {
  const auto k = static_cast<size_t>(kind);
  const double seconds = std::chrono::duration<double>(took).count();
  // Finds the first bound not below the time, so bounds are inclusive: 0.003 s goes to index 5 (up
  // to 0.005), and so does exactly 0.005 s. Above 60 s the search ends at index 18, the overflow
  // bucket.
  const auto bucket = static_cast<size_t>(std::lower_bound(std::begin(kRunBounds), std::end(kRunBounds), seconds) -
                                          std::begin(kRunBounds));
  Stripe& s = Mine();
  // Relaxed order is enough because no other data is published through these counts. A reader may
  // see one of the three updates before the others.
  s.runs[k][static_cast<size_t>(outcome)].fetch_add(1, std::memory_order_relaxed);
  s.run_buckets[k][bucket].fetch_add(1, std::memory_order_relaxed);
  s.run_seconds[k].fetch_add(seconds, std::memory_order_relaxed);
}

void Metrics::Command(CommandOutcome outcome) noexcept { commands_[static_cast<size_t>(outcome)]->Increment(); }
void Metrics::TimerRun(TimerOutcome outcome) noexcept { timers_[static_cast<size_t>(outcome)]->Increment(); }
void Metrics::Health(HealthVerdict verdict) noexcept { health_[static_cast<size_t>(verdict)]->Increment(); }
void Metrics::Point(bool published) noexcept {
  // Index 0 is published and 1 is failed, the order of the outcomes table in Striped.
  Mine().points[published ? 0 : 1].fetch_add(1, std::memory_order_relaxed);
}

// The reader is called with mu_ held, by Drops and by RemoveDrops, so it must not call back into
// functions here that take the lock. The id returned is what RemoveDrops needs.
int Metrics::AddDrops(std::function<uint64_t()> read) {
  core::MutexLock lk(mu_);
  const int id = next_id_++;
  drops_.emplace(id, std::move(read));
  return id;
}

void Metrics::RemoveDrops(int id) {
  core::MutexLock lk(mu_);
  auto it = drops_.find(id);
  if (it == drops_.end()) return;
  // Takes a last reading before the reader goes, so the total does not fall when a socket closes.
  // With 10 retired and readers at 5 and 3 the total is 18; removing the first leaves 15 + 3. The
  // reader's source must therefore still be usable during this call.
  retired_drops_ += it->second();
  drops_.erase(it);
}

uint64_t Metrics::Drops() const {
  core::MutexLock lk(mu_);
  uint64_t n = retired_drops_;
  for (const auto& [id, read] : drops_) n += read();
  return n;
}

int Metrics::AddProbe(Probe probe) {
  core::MutexLock lk(mu_);
  const int id = next_id_++;
  probes_.emplace(id, std::move(probe));
  return id;
}

// Read runs probes under the same lock, so once this returns the probe is not running and will not
// be called again. What it refers to may be released after that, not before. An unknown id does
// nothing.
void Metrics::RemoveProbe(int id) {
  core::MutexLock lk(mu_);
  probes_.erase(id);
}

// Each probe fills its part of one fresh Snapshot; parts that no probe touches keep their
// defaults.
Snapshot Metrics::Read() const {
  Snapshot s;
  core::MutexLock lk(mu_);
  for (const auto& [id, probe] : probes_) probe(s);
  return s;
}

std::vector<prometheus::MetricFamily> Metrics::Striped() const {
  using prometheus::MetricType;
  // Adds one field over all stripes. The callers' lambdas return a reference because an atomic
  // cannot be copied. Stripes are read one after another while threads go on counting, so the sum
  // is not a picture of a single instant.
  const auto sum = [&](auto read) {
    uint64_t n = 0;
    for (size_t i = 0; i < kStripeCount; ++i) n += read(stripes_[i]).load(std::memory_order_relaxed);
    return n;
  };
  std::vector<prometheus::MetricFamily> out;
  auto counter = [&](const char* name, const char* help, double v) {
    out.push_back(Family(name, help, MetricType::Counter));
    out.back().metric.push_back(Value(MetricType::Counter, v));
  };
  counter("udp_driver_datagrams_received_total", "Datagrams taken from the listening sockets",
          static_cast<double>(sum([](const Stripe& s) -> const auto& { return s.datagrams; })));
  counter("udp_driver_received_bytes_total", "Bytes of the datagrams taken from the listening sockets",
          static_cast<double>(sum([](const Stripe& s) -> const auto& { return s.bytes; })));

  auto runs = Family("udp_driver_script_runs_total",
                     "Runs of user scripts by kind (parse, command, timer) and outcome (ok, failed, timeout; "
                     "parse runs also rejected: nothing usable, unknown_device: no configured device named)",
                     MetricType::Counter);
  auto times =
      Family("udp_driver_script_run_seconds", "Time one run of a user script took, by kind", MetricType::Histogram);
  for (size_t k = 0; k < kKindCount; ++k) {
    // Only parse runs can be rejected or name unknown devices.
    const size_t outcomes = k == static_cast<size_t>(ScriptKind::kParse) ? kOutcomeCount : 3;
    // Zero counts are written too, so a series exists before its first event.
    for (size_t o = 0; o < outcomes; ++o) {
      const uint64_t n = sum([&](const Stripe& s) -> const auto& { return s.runs[k][o]; });
      runs.metric.push_back(
          Value(MetricType::Counter, static_cast<double>(n), {{"kind", kKinds[k]}, {"outcome", kRunOutcomes[o]}}));
    }
    prometheus::ClientMetric m;
    m.label = {{"kind", kKinds[k]}};
    uint64_t cumulative = 0;
    for (size_t b = 0; b < kBucketCount; ++b) {
      // Stripes hold separate counts per bucket, while Prometheus wants running totals: counts of
      // 2, 0 and 3 are written as 2, 2 and 5.
      cumulative += sum([&](const Stripe& s) -> const auto& { return s.run_buckets[k][b]; });
      prometheus::ClientMetric::Bucket bucket;
      bucket.cumulative_count = cumulative;
      bucket.upper_bound = b < std::size(kRunBounds) ? kRunBounds[b] : std::numeric_limits<double>::infinity();
      m.histogram.bucket.push_back(bucket);
    }
    // Taken from the buckets rather than from the runs counters, so the count equals the infinite
    // bucket even if runs finish during the read.
    m.histogram.sample_count = cumulative;
    double seconds = 0;
    // Added up here as doubles, since sum works in uint64_t and would cut off the fractions.
    for (size_t i = 0; i < kStripeCount; ++i) seconds += stripes_[i].run_seconds[k].load(std::memory_order_relaxed);
    m.histogram.sample_sum = seconds;
    times.metric.push_back(std::move(m));
  }
  out.push_back(std::move(runs));
  out.push_back(std::move(times));

  auto points = Family("udp_driver_points_total",
                       "Data points written to the message queue by outcome (published, failed)", MetricType::Counter);
  const char* const outcomes[] = {"published", "failed"};
  for (size_t i = 0; i < 2; ++i) {
    const uint64_t n = sum([&](const Stripe& s) -> const auto& { return s.points[i]; });
    points.metric.push_back(Value(MetricType::Counter, static_cast<double>(n), {{"outcome", outcomes[i]}}));
  }
  out.push_back(std::move(points));
  return out;
}

// Drops and Read each take mu_ for themselves, one after the other, so the lock must not be held
// when this is called.
std::vector<prometheus::MetricFamily> Metrics::Own() const {
  using prometheus::MetricType;
  std::vector<prometheus::MetricFamily> out = Striped();
  auto counter = [&](const char* name, const char* help, double v) {
    out.push_back(Family(name, help, MetricType::Counter));
    out.back().metric.push_back(Value(MetricType::Counter, v));
  };
  counter("udp_driver_socket_drops_total",
          "Datagrams the kernel dropped on the listening sockets (receive buffer full)", static_cast<double>(Drops()));

  const Snapshot s = Read();
  auto messages =
      Family("udp_driver_mq_messages_total",
             "Messages for the broker by transport and outcome (sent, failed, buffered, dropped)", MetricType::Counter);
  auto backlog =
      Family("udp_driver_mq_backlog_messages", "Messages waiting for the broker to come back", MetricType::Gauge);
  for (const QueueCounts& q : s.queues) {
    const std::pair<const char*, uint64_t> rows[] = {
        {"sent", q.sent}, {"failed", q.failed}, {"buffered", q.buffered}, {"dropped", q.dropped}};
    // Each transport gives four message rows, one per outcome, zeros included.
    for (const auto& [outcome, n] : rows) {
      messages.metric.push_back(
          Value(MetricType::Counter, static_cast<double>(n), {{"outcome", outcome}, {"transport", q.transport}}));
    }
    backlog.metric.push_back(Value(MetricType::Gauge, static_cast<double>(q.pending), {{"transport", q.transport}}));
  }
  auto resent = Family("udp_driver_mq_resent_total",
                       "Messages sent again after a lost connection or a failed delivery while the broker may "
                       "already have had them (possible duplicates)",
                       MetricType::Counter);
  for (const QueueCounts& q : s.queues) {
    resent.metric.push_back(Value(MetricType::Counter, static_cast<double>(q.resent), {{"transport", q.transport}}));
  }
  // All three families get their rows from s.queues, so one test covers them. Without a queue they
  // are left out rather than written without samples.
  if (!messages.metric.empty()) {
    out.push_back(std::move(messages));
    out.push_back(std::move(backlog));
    out.push_back(std::move(resent));
  }
  if (!s.brokers.empty()) {
    auto f =
        Family("udp_driver_mq_connected", "Whether the broker connection is up (1) or down (0)", MetricType::Gauge);
    for (const auto& [transport, up] : s.brokers) {
      f.metric.push_back(Value(MetricType::Gauge, up ? 1 : 0, {{"transport", transport}}));
    }
    out.push_back(std::move(f));
  }
  // A negative number means there is nothing to report and leaves the family out, whereas 0 is a
  // real reading: no stream open. The engine memory below follows the same rule.
  if (s.streams >= 0) {
    out.push_back(
        Family("udp_driver_manager_streams", "Driver-manager request streams open (of 7)", MetricType::Gauge));
    out.back().metric.push_back(Value(MetricType::Gauge, static_cast<double>(s.streams)));
  }
  if (!s.tls_failures.empty()) {
    auto f = Family("udp_driver_tls_handshake_failures_total",
                    "TLS handshakes that failed, by link (mqtt, rabbit, kafka, driver_manager)", MetricType::Counter);
    for (const auto& [link, n] : s.tls_failures) {
      f.metric.push_back(Value(MetricType::Counter, static_cast<double>(n), {{"link", link}}));
    }
    out.push_back(std::move(f));
  }
  if (s.engine_bytes >= 0) {
    out.push_back(
        Family("udp_driver_script_engine_bytes", "Memory held by the script engines, in bytes", MetricType::Gauge));
    out.back().metric.push_back(Value(MetricType::Gauge, static_cast<double>(s.engine_bytes)));
  }
  out.push_back(
      Family("udp_driver_resident_memory_bytes", "Resident memory of the process, in bytes", MetricType::Gauge));
  out.back().metric.push_back(Value(MetricType::Gauge, static_cast<double>(ResidentBytes())));
  return out;
}

std::string Metrics::Text() const {
  std::vector<prometheus::MetricFamily> all = Own();
  // Collect returns a fresh copy of the registry's families, so moving out of it does not disturb
  // the counters. The names must differ from those in Own, or a family would appear twice in the
  // text.
  for (auto& f : registry_->Collect()) all.push_back(std::move(f));
  return prometheus::TextSerializer().Serialize(all);
}

// The first two numbers in statm are total and resident size in pages, hence the multiplication:
// 5000 resident pages of 4096 bytes are 20480000 bytes. If the file cannot be read the result is
// 0, which the gauge then shows.
uint64_t ResidentBytes() {
  std::ifstream statm("/proc/self/statm");
  uint64_t size = 0, resident = 0;
  if (!(statm >> size >> resident)) return 0;
  return resident * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
}

}  // namespace metrics
