// Records per second through the logger: formatting and encoding alone (a
// sink that drops), and the real asynchronous path into a file descriptor.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include "logger/logger.h"

namespace {

class NullSink final : public logger::Sink {
 public:
  void Write(std::string_view record) noexcept override { benchmark::DoNotOptimize(record.data()); }
};

logger::Logger Make(std::shared_ptr<logger::Sink> sink, bool json) {
  auto h = std::make_shared<logger::Handler>();
  h->sink = std::move(sink);
  h->json = json;
  h->level = std::make_shared<logger::LevelVar>(logger::Severity::kInfo);
  return logger::Logger(std::move(h), {"p1-s1-d1", "p1"});
}

core::Context Token() {
  return logger::NewTDMContext(logger::NewGroupContext(core::Context(), "g1"), "table-1", "device-42", "数据处理");
}

// A typical data-path line: a context-derived logger and one formatted argument.
void BM_JsonRecordWithContext(benchmark::State& state) {
  const auto log = Make(std::make_shared<NullSink>(), true);
  const auto ctx = Token();
  for (auto _ : state) log.WithContext(ctx).Infof("接收数据: 来源={} 长度={}", "127.0.0.1:5000", 32);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_JsonRecordWithContext);

// The same logger derived once and reused.
void BM_JsonRecordBoundLogger(benchmark::State& state) {
  const auto log = Make(std::make_shared<NullSink>(), true).WithContext(Token());
  for (auto _ : state) log.Infof("接收数据: 来源={} 长度={}", "127.0.0.1:5000", 32);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_JsonRecordBoundLogger);

void BM_TextRecordBoundLogger(benchmark::State& state) {
  const auto log = Make(std::make_shared<NullSink>(), false).WithContext(Token());
  for (auto _ : state) log.Infof("接收数据: 来源={} 长度={}", "127.0.0.1:5000", 32);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_TextRecordBoundLogger);

// A disabled debug line costs one atomic load.
void BM_DisabledDebug(benchmark::State& state) {
  const auto log = Make(std::make_shared<NullSink>(), true);
  for (auto _ : state) log.Debugf("解析结果: {}", 1);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DisabledDebug);

// The production path: the asynchronous sink writing to /dev/null.
void BM_JsonRecordAsyncDevNull(benchmark::State& state) {
  const int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  {
    auto sink = std::make_shared<logger::AsyncSink>(std::make_unique<logger::FdWriter>(fd));
    const auto log = Make(sink, true).WithContext(Token());
    for (auto _ : state) log.Infof("接收数据: 来源={} 长度={}", "127.0.0.1:5000", 32);
    sink->Flush();
    state.counters["dropped"] = static_cast<double>(sink->dropped());
  }
  ::close(fd);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_JsonRecordAsyncDevNull)->Threads(1)->Threads(2);

}  // namespace

BENCHMARK_MAIN();
