// Publish cost through the Kafka transport: every message accepted and its
// delivery result received (the loop ends with a flush). KAFKA_BENCH_BROKERS
// names the cluster (e.g. a kafka-mock program); the process's own CPU time
// (publishing thread and the client's threads, not the cluster's) is
// reported per message as cpu_us_per_msg.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "sdk/mq/kafka.h"

namespace {

mq::Connection& Conn() {
  static mq::Connection conn = [] {
    mq::KafkaConfig c;
    const char* brokers = std::getenv("KAFKA_BENCH_BROKERS");
    if (brokers == nullptr) {
      std::fprintf(stderr, "set KAFKA_BENCH_BROKERS (e.g. from build/tools/kafka-mock)\n");
      std::exit(2);
    }
    c.Brokers = {brokers};
    c.Balancer = "Murmur2Balancer";
    auto r = mq::NewKafkaClient(c);
    if (!r.ok()) {
      std::fprintf(stderr, "cluster: %s\n", r.status().message().c_str());
      std::exit(1);
    }
    return std::move(*r);
  }();
  return conn;
}

double ProcessCpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// One data message of a typical size per iteration, as point writing sends it.
void BM_KafkaPublish(benchmark::State& state) {
  auto& conn = Conn();
  auto* kafka = dynamic_cast<mq::KafkaMQ*>(conn.mq.get());
  const std::string body(static_cast<size_t>(state.range(0)), 'x');
  const std::vector<std::string> topic = {"data", "p1", "table-1", "device-42"};
  const auto before = kafka->Stats();
  const double cpu0 = ProcessCpuSeconds();
  for (auto _ : state) {
    if (auto st = conn.mq->Publish(core::Context(), topic, body); !st.ok()) {
      state.SkipWithError(st.message().c_str());
      break;
    }
  }
  if (!kafka->Flush(std::chrono::seconds(60))) state.SkipWithError("deliveries did not complete");
  const double cpu = ProcessCpuSeconds() - cpu0;
  const auto after = kafka->Stats();
  state.SetItemsProcessed(state.iterations());
  state.counters["delivered"] = static_cast<double>(after.delivered - before.delivered);
  state.counters["failed"] = static_cast<double>(after.failed - before.failed);
  state.counters["cpu_us_per_msg"] = cpu * 1e6 / static_cast<double>(state.iterations());
}
BENCHMARK(BM_KafkaPublish)->Arg(256)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The same, waiting for each message's acknowledgement before the next (what
// a send waiting for the leader on the receive loop would cost).
void BM_KafkaPublishEachAcknowledged(benchmark::State& state) {
  auto& conn = Conn();
  auto* kafka = dynamic_cast<mq::KafkaMQ*>(conn.mq.get());
  const std::string body(static_cast<size_t>(state.range(0)), 'x');
  const std::vector<std::string> topic = {"data", "p1", "table-1", "device-42"};
  for (auto _ : state) {
    if (auto st = conn.mq->Publish(core::Context(), topic, body); !st.ok()) {
      state.SkipWithError(st.message().c_str());
      break;
    }
    if (!kafka->Flush(std::chrono::seconds(10))) {
      state.SkipWithError("no acknowledgement");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_KafkaPublishEachAcknowledged)->Arg(256)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
