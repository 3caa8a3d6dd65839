/*
 * Pins the exact JSON text that the number, string and AnyValue encoders append to a caller's
 * string. The cases start from an empty string and compare the complete output, so a change in
 * digits, escapes or key order fails a test. An infinite double must be reported as a failure.
 */
#include "json/encode.h"

#include <gtest/gtest.h>

#include <limits>

#include "sdk/entity/any_value.h"

namespace {

std::string F64(double v) {
  std::string out;
  json::AppendFloat64(out, v);
  return out;
}

TEST(JsonEncodeTest, FloatForms) {
  // Plain decimals are expected from 1e-6 up to just below 1e21 and an exponent outside that
  // range: 1e20 is written as 21 digits, 1e21 as 1e+21.
  const struct {
    double v;
    const char* want;
  } cases[] = {
      {3.0, "3"},
      {21.5, "21.5"},
      {0.1, "0.1"},
      {-0.0, "-0"},
      {1e-6, "0.000001"},
      {1e-7, "1e-7"},
      {1.5e-7, "1.5e-7"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {123456789e15, "1.23456789e+23"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {50.01221001221001, "50.01221001221001"},
      {-1234.5, "-1234.5"},
      {1152921504606846976.0, "1152921504606847000"},  // 2^60: shortest digits, not exact
      {0.000123, "0.000123"},
  };
  for (const auto& c : cases) EXPECT_EQ(F64(c.v), c.want) << c.want;
  std::string f32;
  json::AppendFloat32(f32, 0.1f);
  EXPECT_EQ(f32, "0.1");
}

TEST(JsonEncodeTest, StringsEscapeHtmlCharacters) {
  std::string out;
  json::AppendString(out, "<a href=\"x\">&</a>");
  EXPECT_EQ(out, R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")");
}

TEST(JsonEncodeTest, AnyValues) {
  using entity::AnyValue;
  std::string out;
  // The key b appears twice and the later value replaces the earlier. Keys come out sorted, and
  // the bytes 1 2 3 4 become padded base64.
  const AnyValue v = entity::Map{{"b", AnyValue(int64_t{1})},
                                 {"a", AnyValue(entity::List{AnyValue(), AnyValue(true), AnyValue(0.5f)})},
                                 {"c", AnyValue(entity::Bytes{1, 2, 3, 4})},
                                 {"b", AnyValue("last wins")}};
  ASSERT_TRUE(entity::AppendJson(out, v));
  EXPECT_EQ(out, R"({"a":[null,true,0.5],"b":"last wins","c":"AQIDBA=="})");
  std::string bad;
  EXPECT_FALSE(entity::AppendJson(bad, AnyValue(std::numeric_limits<double>::infinity())));
}

}  // namespace
