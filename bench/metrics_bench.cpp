// What counting adds to each datagram of the receive path: the datagram and
// byte counters, and the parse run's outcome counter and run-time histogram
// with the two clock reads around the run. Also with two threads counting at
// once (two receive loops), and the price of one scrape.
#include <benchmark/benchmark.h>

#include <chrono>

#include "sdk/metrics/metrics.h"

namespace {

void BM_DatagramCounted(benchmark::State& state) {
  metrics::Metrics& m = metrics::Metrics::Get();
  for (auto _ : state) m.Datagram(64);
}
BENCHMARK(BM_DatagramCounted)->Threads(1)->Threads(2);

// Everything the receive path adds per datagram.
void BM_DatagramAndParseRun(benchmark::State& state) {
  metrics::Metrics& m = metrics::Metrics::Get();
  for (auto _ : state) {
    m.Datagram(64);
    const auto began = std::chrono::steady_clock::now();
    benchmark::ClobberMemory();
    m.ScriptRun(metrics::ScriptKind::kParse, metrics::RunOutcome::kOk, std::chrono::steady_clock::now() - began);
  }
}
BENCHMARK(BM_DatagramAndParseRun)->Threads(1)->Threads(2);

void BM_Scrape(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(metrics::Metrics::Get().Text());
}
BENCHMARK(BM_Scrape);

}  // namespace

BENCHMARK_MAIN();
