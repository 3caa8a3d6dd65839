/*
 * Checks how a raw reading becomes a value under a tag's scaling, clamping, rounding and
 * multiplier, and how a reading is judged against a range, with or without a previous value. The
 * two steps are tested apart, each from tables whose doubles are turned into decimals just before
 * the call. Small builders fill the range structures, and Expect compares the four result fields.
 * An absent optional is an outcome of its own, distinct from zero, for inputs and results alike.
 */
#include "sdk/convert/convert.h"

#include <gtest/gtest.h>

namespace convert {
namespace {

using entity::Range;
using entity::RangeCondition;
using entity::Tag;
using entity::TagValue;
using std::nullopt;

// FromDouble takes the shortest decimal of the double, so 0.1 in a table enters as exactly 0.1 and
// times 3 gives 0.3.
Decimal D(double v) { return Decimal::FromDouble(v); }

TEST(ConvertValueTest, ScalingRoundingMultiplier) {
  const TagValue adc{0, 100, 0, 4095};  // minValue, maxValue, minRaw, maxRaw
  // Scaling maps 0..4095 onto 0..100: 2048 / 4095 is 0.5001221001221001 at 16 places, times 100 is
  // 50.01221001221001. Rounding comes before the multiplier: 12.34 at one place is 12.3, times 0.1
  // is 1.23, where the other order would end at 1.2. Equal raw bounds leave no width to divide by,
  // so 70 is only clamped to 50.
  const struct {
    const char* name;
    Tag tag;
    double raw;
    const char* want;
  } cases[] = {
      {"scaled", {"t", "", adc, nullopt, nullopt, nullopt}, 2048, "50.01221001221001"},
      {"scaled and fixed", {"t", "", adc, 2, nullopt, nullopt}, 2048, "50.01"},
      {"extrapolated, not clamped", {"t", "", adc, nullopt, nullopt, nullopt}, 5000, "122.1001221001221"},
      {"only minRaw clamps", {"t", "", TagValue{nullopt, nullopt, 10, nullopt}, nullopt, nullopt, nullopt}, 5, "10"},
      {"only minRaw, above", {"t", "", TagValue{nullopt, nullopt, 10, nullopt}, nullopt, nullopt, nullopt}, 20, "20"},
      {"equal raw bounds: clamp only", {"t", "", TagValue{0, 100, 50, 50}, nullopt, nullopt, nullopt}, 70, "50"},
      {"maxRaw clamps", {"t", "", TagValue{nullopt, nullopt, nullopt, 4}, nullopt, nullopt, nullopt}, 9, "4"},
      {"fixed -1 up", {"t", "", nullopt, -1, nullopt, nullopt}, 1235, "1240"},
      {"fixed -1 negative", {"t", "", nullopt, -1, nullopt, nullopt}, -1235, "-1240"},
      {"fixed -1 down", {"t", "", nullopt, -1, nullopt, nullopt}, 1234, "1230"},
      {"fixed then mod", {"t", "", nullopt, 1, 0.1, nullopt}, 12.34, "1.23"},
      {"mod only", {"t", "", nullopt, nullopt, 3, nullopt}, 0.1, "0.3"},
      {"no rules", {"t", "", nullopt, nullopt, nullopt, nullopt}, 21.5, "21.5"},
  };
  // Comparing text rather than doubles checks each digit, including that no trailing zeros appear.
  for (const auto& c : cases) EXPECT_EQ(Value(c.tag, D(c.raw)).ToString(), c.want) << c.name;
}

// An empty newValue means that the reading yields no value. rawValue is filled only in the rows
// where a rejected reading is kept under "save".
struct Want {
  std::optional<double> newValue, rawValue;
  std::string invalidType;
  bool isSave;
};

void Expect(const RangeResult& got, const Want& w, const std::string& name) {
  EXPECT_EQ(got.newValue, w.newValue) << name;
  EXPECT_EQ(got.rawValue, w.rawValue) << name;
  EXPECT_EQ(got.invalidType, w.invalidType) << name;
  EXPECT_EQ(got.isSave, w.isSave) << name;
}

// Method stays unset, which selects the plain minimum and maximum check. The expected isSave is
// false for these ranges.
Range Simple(const char* active, std::optional<double> fixed = nullopt) {
  Range r;
  r.MinValue = 0;
  r.MaxValue = 100;
  r.Active = active;
  r.FixedValue = fixed;
  return r;
}

// min and max serve the "range" comparison, value serves "less" and "greater". def marks the
// condition whose limit the "boundary" replacement uses, and type is the text reported when an
// "invalid" rule is met.
RangeCondition Cond(const char* mode, const char* cond, std::optional<double> min, std::optional<double> max,
                    std::optional<double> value, bool def = false, const char* type = "") {
  return RangeCondition{mode, cond, min, max, value, def, type};
}

Range Method(const char* method, std::vector<RangeCondition> conds, const char* active, const char* action = "") {
  Range r;
  r.Method = method;
  r.Conditions = std::move(conds);
  r.Active = active;
  r.InvalidAction = action;
  return r;
}

// Keywords are matched with their case: "Discard" is not "discard", so 120 passes through
// unchanged. "latest" without a previous value gives nothing, unlike the condition methods with
// "save", which fall back to the reading.
TEST(ConvertRangeTest, SimpleRange) {
  const struct {
    const char* name;
    Range range;
    std::optional<double> pre;
    double raw;
    Want want;
  } cases[] = {
      {"inside", Simple("boundary"), nullopt, 100, {100, nullopt, "", false}},
      {"boundary above", Simple("boundary"), nullopt, 120, {100, nullopt, "", false}},
      {"boundary below", Simple("boundary"), nullopt, -5, {0, nullopt, "", false}},
      {"fixed without value", Simple("fixed"), nullopt, 120, {120, nullopt, "", false}},
      {"fixed with value", Simple("fixed", 7), nullopt, 120, {7, nullopt, "", false}},
      {"latest with previous", Simple("latest"), 42, 120, {42, nullopt, "", false}},
      {"latest without previous", Simple("latest"), nullopt, 120, {nullopt, nullopt, "", false}},
      {"discard", Simple("discard"), nullopt, 120, {nullopt, nullopt, "", false}},
      {"other keyword", Simple("Discard"), nullopt, 120, {120, nullopt, "", false}},
  };
  for (const auto& c : cases) {
    // pre stays empty unless the row has a previous value, so a missing one is not confused with a
    // previous value of 0.
    std::optional<Decimal> pre;
    if (c.pre) pre = D(*c.pre);
    // The qualification is needed because plain Range names the entity type in this namespace and
    // hides the function.
    Expect(convert::Range(c.range, pre, D(c.raw)), c.want, c.name);
  }
  Expect(convert::Range(nullopt, nullopt, D(3)), {3, nullopt, "", false}, "no range");
}

TEST(ConvertRangeTest, ConditionMethods) {
  const auto in_0_100 = Cond("number", "range", 0, 100, nullopt);
  // A rate is the change in percent of the previous value: 100 to 105 is 5 and passes, 100 to 130
  // is 30 and fails. The boundary is then 100 plus 10 percent, 110. With no previous value, or one
  // of zero, there is no rate and the condition is skipped.
  const auto rate_less_10 = Cond("rate", "less", nullopt, nullopt, 10, true);
  // A delta is the plain difference from the previous value: 50 to 70 is 20, above 10, so "jump"
  // is reported, while 50 to 55 is not.
  const auto jump = Cond("delta", "greater", nullopt, nullopt, 10, false, "jump");
  // "valid" accepts a reading that meets the conditions and "invalid" rejects one that does.
  // isSave is true for both methods even when the value is discarded. "Valid" with a capital
  // matches neither, so 500 passes and isSave is false.
  const struct {
    const char* name;
    Range range;
    std::optional<double> pre;
    double raw;
    Want want;
  } cases[] = {
      {"valid latest save, previous", Method("valid", {in_0_100}, "latest", "save"), 80, 150, {80, 150, "", true}},
      {"valid latest save, no previous",
       Method("valid", {in_0_100}, "latest", "save"),
       nullopt,
       150,
       {150, 150, "", true}},
      {"valid met", Method("valid", {in_0_100}, "latest", "save"), 80, 50, {50, nullopt, "", true}},
      {"valid empty list", Method("valid", {}, "discard"), nullopt, 5, {5, nullopt, "", true}},
      {"rate valid", Method("valid", {rate_less_10}, "discard"), 100, 105, {105, nullopt, "", true}},
      {"rate invalid discard", Method("valid", {rate_less_10}, "discard"), 100, 130, {nullopt, nullopt, "", true}},
      {"rate boundary", Method("valid", {rate_less_10}, "boundary"), 100, 130, {110, nullopt, "", true}},
      {"boundary without default", Method("valid", {in_0_100}, "boundary"), nullopt, 120, {nullopt, nullopt, "", true}},
      {"number range boundary",
       Method("valid", {Cond("number", "range", 0, 100, nullopt, true)}, "boundary"),
       nullopt,
       120,
       {100, nullopt, "", true}},
      {"delta range boundary",
       Method("valid", {Cond("delta", "range", -5, 5, nullopt, true)}, "boundary"),
       50,
       70,
       {55, nullopt, "", true}},
      {"delta boundary no previous",
       Method("valid", {Cond("delta", "range", -5, 5, nullopt, true)}, "boundary"),
       nullopt,
       70,
       {70, nullopt, "", true}},
      {"rate range boundary",
       Method("valid", {Cond("rate", "range", -10, 10, nullopt, true)}, "boundary"),
       200,
       100,
       {180, nullopt, "", true}},
      {"valid fixed absent", Method("valid", {in_0_100}, "fixed"), nullopt, 120, {nullopt, nullopt, "", true}},
      {"invalid discard", Method("invalid", {jump}, "discard"), 50, 70, {nullopt, nullopt, "jump", true}},
      {"invalid not met", Method("invalid", {jump}, "discard"), 50, 55, {55, nullopt, "", true}},
      {"invalid latest save", Method("invalid", {jump}, "latest", "save"), 50, 70, {50, 70, "jump", true}},
      {"invalid boundary gives none", Method("invalid", {jump}, "boundary"), 50, 70, {nullopt, nullopt, "jump", true}},
      {"invalid rate, no previous: skipped",
       Method("invalid", {Cond("rate", "greater", nullopt, nullopt, 1, false, "r")}, "discard"),
       nullopt,
       70,
       {70, nullopt, "", true}},
      {"rate with previous zero: skipped",
       Method("invalid", {Cond("rate", "greater", nullopt, nullopt, 1, false, "r")}, "discard"),
       0,
       70,
       {70, nullopt, "", true}},
      {"capitalised method", Method("Valid", {in_0_100}, "discard"), nullopt, 500, {500, nullopt, "", false}},
  };
  for (const auto& c : cases) {
    std::optional<Decimal> pre;
    if (c.pre) pre = D(*c.pre);
    Expect(convert::Range(c.range, pre, D(c.raw)), c.want, c.name);
  }
}

}  // namespace
}  // namespace convert
