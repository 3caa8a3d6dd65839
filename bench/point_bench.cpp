// Point writing without the broker: typing, exact conversion, range rules,
// value cache and JSON encoding of one point with 10 numeric tags, each with
// scaling, `fixed` and a valid-range rule. The queue only counts messages.
#include <benchmark/benchmark.h>

#include "logger/logger.h"
#include "sdk/driver/point_writer.h"

namespace {

class CountingMQ final : public mq::MQ {
 public:
  void Callback(std::shared_ptr<mq::Callback>) override {}
  core::Status Consume(const core::Context&, const std::vector<std::string>&, int, mq::Handler) override {
    return core::Status::Ok();
  }
  core::Status UnSubscription(const core::Context&, const std::vector<std::string>&) override {
    return core::Status::Ok();
  }
  core::Status Publish(const core::Context&, const std::vector<std::string>&, std::string_view payload) override {
    bytes += payload.size();
    return core::Status::Ok();
  }
  size_t bytes = 0;
};

entity::Point MakePoint() {
  entity::Point p;
  p.Table = "table-1";
  p.ID = "device-42";
  p.UnixTime = 1734000000000;
  p.FieldTypes = std::map<std::string, std::string>{};
  for (int i = 0; i < 10; ++i) {
    auto t = std::make_shared<entity::Tag>();
    t->ID = "tag" + std::to_string(i);
    t->TagValue = entity::TagValue{0, 100, 0, 4095};
    t->Fixed = 2;
    entity::Range r;
    r.Method = "valid";
    r.Conditions = std::vector<entity::RangeCondition>{{"number", "range", 0, 100, std::nullopt, true, ""}};
    r.Active = "boundary";
    t->Range = r;
    // Raw readings as a parse script returns them: 64-bit floats.
    p.Fields.push_back({t, static_cast<double>(137 * i + 1000) + 0.5});
  }
  return p;
}

void BM_WritePoints10Tags(benchmark::State& state) {
  logger::Config quiet;
  quiet.Level = logger::ErrorLevel;
  logger::InitLogger(quiet);
  CountingMQ mq;
  sdk::AtomicText group;
  sdk::DeviceTables tables;
  sdk::PointWriter w(mq, "p1", group, std::chrono::seconds(60), tables);
  const entity::Point p = MakePoint();
  const auto ctx = core::Context();
  for (auto _ : state) {
    if (auto st = w.WritePoints(ctx, p); !st.ok()) {
      state.SkipWithError(st.message().c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["body_bytes"] = static_cast<double>(mq.bytes) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_WritePoints10Tags);

}  // namespace

BENCHMARK_MAIN();
