/*
 * Drives a PointWriter against a fake broker and an in-memory log, and checks what it publishes,
 * what it logs and which error it returns. A test builds points with T and P and hands them to w_,
 * which finds the table, converts the fields and calls Publish on mq_; the results are then read
 * from mq_.sent and sink_. The fixture is built anew for each test, but within a test cached
 * values and sent messages carry over from one write to the next. The time format test needs no
 * fixture and changes the time zone of the process.
 */
#include "sdk/driver/point_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "logger/memory_sink.h"
#include "support/status_matchers.h"

namespace sdk {
namespace {

using entity::AnyValue;
using entity::Field;
using entity::Point;
using entity::Tag;
using testsupport::IsOk;
using testsupport::StatusIs;

// Keeps what would have gone to the broker.
class FakeMQ final : public mq::MQ {
 public:
  void Callback(std::shared_ptr<mq::Callback>) override {}
  core::Status Consume(const core::Context&, const std::vector<std::string>&, int, mq::Handler) override {
    return core::Status::Ok();
  }
  core::Status UnSubscription(const core::Context&, const std::vector<std::string>&) override {
    return core::Status::Ok();
  }
  // Records the message before returning fail, so sent also holds messages the broker refused. The
  // payload is copied, as a string_view doesn't own its text.
  core::Status Publish(const core::Context& ctx, const std::vector<std::string>& parts,
                       std::string_view payload) override {
    deadline_set = ctx.Deadline().has_value();
    sent.emplace_back(parts, std::string(payload));
    return fail;
  }
  std::vector<std::pair<std::vector<std::string>, std::string>> sent;
  core::Status fail;
  bool deadline_set = false;
};

std::shared_ptr<const Tag> T(const std::string& id) {
  auto t = std::make_shared<Tag>();
  t->ID = id;
  return t;
}

class PointWriterTest : public ::testing::Test {
 protected:
  // d1 is in t1 alone, while shared is in both tables and can't be resolved without a given table.
  // The lists are filled after w_ was constructed, so the tests depend on the writer seeing later
  // changes to tables_.
  PointWriterTest() {
    logger::SetDefault(logger::testing::MakeLogger(sink_, true));
    tables_.Replace({{"t1", {"d1", "shared"}}, {"t2", {"shared"}}});
  }
  Point P(std::vector<Field> fields, int64_t time = 1000) {
    Point p;
    p.Table = "t1";
    p.ID = "d1";
    p.Fields = std::move(fields);
    p.UnixTime = time;
    p.FieldTypes = std::map<std::string, std::string>{};
    return p;
  }
  std::vector<std::string> Messages() {
    std::vector<std::string> out;
    for (const auto& r : sink_->records()) out.push_back(nlohmann::json::parse(r)["msg"]);
    return out;
  }

  std::shared_ptr<logger::testing::MemorySink> sink_ = std::make_shared<logger::testing::MemorySink>();
  FakeMQ mq_;
  AtomicText group_;
  DeviceTables tables_;
  PointWriter w_{mq_, "p1", group_, std::chrono::seconds(60), tables_};
};

TEST_F(PointWriterTest, PublishesTheBodyByteForByte) {
  ASSERT_THAT(w_.WritePoints(core::Context(), P({{T("temp"), 21.5}})), IsOk());
  ASSERT_EQ(mq_.sent.size(), 1u);
  EXPECT_EQ(mq_.sent[0].first, (std::vector<std::string>{"data", "p1", "t1", "d1"}));
  EXPECT_EQ(mq_.sent[0].second,
            R"({"id":"d1","cid":"","source":"device","fields":{"temp":21.5},"time":1000,"fieldTypes":{}})");
  EXPECT_TRUE(mq_.deadline_set);
}

TEST_F(PointWriterTest, ValuesByType) {
  // Fields come out sorted by name and true becomes 1. Of two fields with the same name the later
  // value counts, so dup is 2. A name with spaces around it is kept as it is, and bytes become
  // lower-case hex after a prefix.
  const Point p = P({{T("int"), int64_t{3}},
                     {T("bool"), true},
                     {T("text"), "ok <&>"},
                     {T("bytes"), entity::Bytes{0x01, 0xAB}},
                     {T("u64"), uint64_t{9223372036854775808u}},  // exact in, nearest float out
                     {T("f32"), 0.1f},
                     {T(" sp "), int8_t{-1}},
                     {T("dup"), 1.0},
                     {T("dup"), 2.0}},
                    -5);
  ASSERT_THAT(w_.WritePoints(core::Context(), p), IsOk());
  // 0.1f is written as 0.1, not as the longer decimal of its double, and 2^63 as rounded digits
  // that read back as the same double. A time of -5 passes through; 0 is the value replaced by the
  // current time.
  EXPECT_EQ(mq_.sent.at(0).second, R"({"id":"d1","cid":"","source":"device","fields":{" sp ":-1,"bool":1,)"
                                   R"("bytes":"hex__01ab","dup":2,"f32":0.1,"int":3,"text":"ok \u003c\u0026\u003e",)"
                                   R"("u64":9223372036854776000},"time":-5,"fieldTypes":{}})");
}

TEST_F(PointWriterTest, SkippedFieldsAreLoggedAndTheRestPublished) {
  // Each field but the last is dropped for a reason of its own, and one usable field is enough for
  // the point to go out. A blank tag ID counts as empty, though " sp " is accepted.
  const Point p = P({{T("nan"), std::nan("")},
                     {T("inf"), -std::numeric_limits<float>::infinity()},
                     {T("absent"), AnyValue()},
                     {T("  "), 1.0},
                     {T("list"), entity::List{AnyValue(1.0)}},
                     {T("ok"), 7.0}});
  ASSERT_THAT(w_.WritePoints(core::Context(), p), IsOk());
  EXPECT_EQ(mq_.sent.at(0).second,
            R"({"id":"d1","cid":"","source":"device","fields":{"ok":7},"time":1000,"fieldTypes":{}})");
  EXPECT_EQ(Messages(), (std::vector<std::string>{
                            "存数据点: 设备表=t1,设备=d1,数据点=nan,值=NaN. 设备数据点值不合法",
                            "存数据点: 设备表=t1,设备=d1,数据点=inf,值=-Inf. 设备数据点值不合法",
                            "存数据点: 设备表=t1,设备=d1. 设备数据点值为空",
                            "存数据点: 设备表=t1,设备=d1. 设备数据点标识为空",
                            "存数据点: 设备表=t1,设备=d1,数据点=list. 设备数据点转类型失败",
                        }));
  // The failed conversion carries its error as detail, and every line the table.
  const auto recs = sink_->records();
  const auto last = nlohmann::json::parse(recs.back());
  EXPECT_EQ(last["detail"], std::string("数据类型非int, int8, int16, int32, int64, uint, uint8, uint16, "
                                        "uint32, uint64, float32, float64, string, bool"));
  EXPECT_EQ(last["table"], "t1");
}

TEST_F(PointWriterTest, Failures) {
  const auto ctx = core::Context();
  Point no_table = P({{T("a"), 1.0}});
  no_table.Table = "";
  no_table.ID = "unknown";
  EXPECT_THAT(w_.WritePoints(ctx, no_table), StatusIs("传入表id为空且未在配置中找到"));
  no_table.ID = "shared";
  EXPECT_THAT(w_.WritePoints(ctx, no_table), StatusIs("传入表id为空且在配置中找到多个表id"));
  Point no_id = P({{T("a"), 1.0}});
  no_id.ID = "";
  EXPECT_THAT(w_.WritePoints(ctx, no_id), StatusIs("设备id为空"));
  // A point with no fields and a point whose fields are all skipped get different errors.
  EXPECT_THAT(w_.WritePoints(ctx, P({})), StatusIs("采集数据有空值"));
  EXPECT_THAT(w_.WritePoints(ctx, P({{T("a"), AnyValue()}})), StatusIs("数据点为空值"));

  // A value beyond the float range after scaling: nothing is published.
  auto big = std::make_shared<Tag>();
  // 1e300 times 1e300 is past the largest double, about 1.8e308, and becomes +Inf. The input
  // itself is finite, so the field isn't skipped as a bad value; encoding fails and the whole
  // point is refused.
  big->ID = "big";
  big->Mod = 1e300;
  EXPECT_THAT(w_.WritePoints(ctx, P({{big, 1e300}})), StatusIs("+Inf has no JSON number form"));
  EXPECT_TRUE(mq_.sent.empty());

  // Set only after the check that sent is empty, because Publish records a message even when it
  // fails.
  mq_.fail = core::Error("broker down");
  EXPECT_THAT(w_.WritePoints(ctx, P({{T("a"), 1.0}})), StatusIs("broker down"));
}

TEST_F(PointWriterTest, TableFromTheCachesAndGroupInTheLogContext) {
  group_.Set("g1");
  Point p = P({{T("a"), AnyValue()}, {T("b"), 1.0}}, 0);
  p.Table = "";
  const auto before = std::chrono::system_clock::now();
  ASSERT_THAT(w_.WritePoints(core::Context(), p), IsOk());
  EXPECT_EQ(mq_.sent.at(0).first[2], "t1");
  const auto body = nlohmann::json::parse(mq_.sent[0].second);
  const int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(before.time_since_epoch()).count();
  EXPECT_GE(body["time"].get<int64_t>(), ms);  // 0 means now
  const auto rec = nlohmann::json::parse(sink_->last());
  EXPECT_EQ(rec["group"], "g1");
  EXPECT_EQ(rec["table"], "t1");
}

TEST_F(PointWriterTest, ConversionRangeRulesAndTheValueCache) {
  auto tag = std::make_shared<Tag>();
  tag->ID = "lvl";
  // Raw 0..4095 maps to 0..100: 2048 gives 50.012, or 50.01 at two decimals, and 5000 gives 122.1,
  // outside the valid range.
  tag->TagValue = entity::TagValue{0, 100, 0, 4095};
  tag->Fixed = 2;
  entity::Range r;
  r.Method = "valid";
  r.Conditions = std::vector<entity::RangeCondition>{{"number", "range", 0, 100, std::nullopt, false, ""}};
  r.Active = "latest";
  r.InvalidAction = "save";
  tag->Range = r;
  auto invalid = std::make_shared<Tag>();
  invalid->ID = "jmp";
  // The condition describes what is invalid here: a change of more than 10. The first value, 50,
  // has nothing to compare with and passes; 70 then differs by 20, so jmp is left out and just its
  // type is published.
  entity::Range ir;
  ir.Method = "invalid";
  ir.Conditions =
      std::vector<entity::RangeCondition>{{"delta", "greater", std::nullopt, std::nullopt, 10, false, "jump"}};
  ir.Active = "discard";
  invalid->Range = ir;

  const auto ctx = core::Context();
  ASSERT_THAT(w_.WritePoints(ctx, P({{tag, int32_t{2048}}, {invalid, 50.0}})), IsOk());
  EXPECT_EQ(mq_.sent.back().second,
            R"({"id":"d1","cid":"","source":"device","fields":{"jmp":50,"lvl":50.01},"time":1000,"fieldTypes":{}})");
  // The key joins table, device and tag. The cached value is the rounded one, which the next write
  // falls back on.
  EXPECT_EQ(w_.cacheValue().Get("t1__d1__lvl"), 50.01);
  // Out of range: the previous value is published, the raw one beside it.
  ASSERT_THAT(w_.WritePoints(ctx, P({{tag, int32_t{5000}}, {invalid, 70.0}})), IsOk());
  EXPECT_EQ(mq_.sent.back().second, R"({"id":"d1","cid":"","source":"device","fields":{"jmp__invalid__type":"jump",)"
                                    R"("lvl":50.01,"lvl__invalid":122.1},"time":1000,"fieldTypes":{}})");
  // A field whose only outcome is discarded: nothing published.
  auto simple = std::make_shared<Tag>();
  simple->ID = "s";
  entity::Range sr;
  sr.MinValue = 0;
  sr.MaxValue = 100;
  sr.Active = "discard";
  simple->Range = sr;
  const size_t before = mq_.sent.size();
  EXPECT_THAT(w_.WritePoints(ctx, P({{simple, 500.0}})), StatusIs("数据点为空值"));
  EXPECT_EQ(mq_.sent.size(), before);
}

TEST_F(PointWriterTest, Warnings) {
  const auto ctx = core::Context();
  entity::Warn w;
  w.ID = "w1";
  w.TableDataId = "d1";
  w.Level = "high";
  w.Time = std::chrono::system_clock::from_time_t(1714528800);  // 2024-05-01T02:00:00Z
  entity::WarnTag wt;
  wt.Tag.ID = "temp";
  wt.Value = int64_t{5};
  w.Fields = {wt};
  ASSERT_THAT(w_.WriteWarning(ctx, w), IsOk());
  EXPECT_EQ(mq_.sent.back().first, (std::vector<std::string>{"warningStorage", "p1", "t1", "d1"}));
  EXPECT_EQ(mq_.sent.back().second, R"({"id":"w1","table":{"id":"t1"},"tableData":{"table":"","id":"d1","data":null},)"
                                    R"("level":"high","ruleid":"","fields":[{"id":"temp","name":"","tagValue":null,)"
                                    R"("fixed":null,"mod":null,"range":null,"value":5}],"type":null,"processed":"",)"
                                    R"("time":")" +
                                        entity::FormatTime(*w.Time) +
                                        R"(","alert":false,"status":"","handle":false,"desc":""})");
  w.TableId = "t2";  // given: used as it is
  // t2 doesn't list d1, so a given table isn't checked against the lists; without one, the write
  // above found t1 through d1.
  ASSERT_THAT(w_.WriteWarning(ctx, w), IsOk());
  EXPECT_EQ(mq_.sent.back().first[2], "t2");
  w.TableDataId = "";
  EXPECT_THAT(w_.WriteWarning(ctx, w), StatusIs("设备id为空"));

  entity::WarnRecovery rec;
  // The three calls fill in one argument at a time, which shows the order of the checks: table,
  // device, then warning IDs.
  EXPECT_THAT(w_.WriteWarningRecovery(ctx, "", "", rec), StatusIs("表id为空"));
  EXPECT_THAT(w_.WriteWarningRecovery(ctx, "t1", "", rec), StatusIs("设备id为空"));
  EXPECT_THAT(w_.WriteWarningRecovery(ctx, "t1", "d1", rec), StatusIs("报警id为空"));
  rec.ID = {"w1", "w2"};
  rec.Data.Time = w.Time;
  ASSERT_THAT(w_.WriteWarningRecovery(ctx, "t1", "d1", rec), IsOk());
  EXPECT_EQ(mq_.sent.back().first, (std::vector<std::string>{"warningUpdate", "p1", "t1", "d1"}));
  EXPECT_EQ(mq_.sent.back().second, R"({"id":["w1","w2"],"data":{"recoveryTime":")" + entity::FormatTime(*w.Time) +
                                        R"(","recoveryFields":null}})");
}

// The zone is process-wide, so the test clears TZ at the end; using EXPECT, not ASSERT, lets it
// get that far after a failure. The same instant is 02:00 in UTC and 10:00 eight hours ahead, and
// a zero offset is written Z.
TEST(FormatTimeTest, LocalTimeWithOffset) {
  ::setenv("TZ", "Asia/Shanghai", 1);
  ::tzset();
  EXPECT_EQ(entity::FormatTime(std::chrono::system_clock::from_time_t(1714528800)), "2024-05-01T10:00:00+08:00");
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  EXPECT_EQ(entity::FormatTime(std::chrono::system_clock::from_time_t(1714528800)), "2024-05-01T02:00:00Z");
  ::unsetenv("TZ");
  ::tzset();
}

}  // namespace
}  // namespace sdk
