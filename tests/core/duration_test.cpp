/*
 * Two conversions are checked from tables of literal rows: text to Duration, and Duration to text.
 * The parser hands back a result that holds either the value or an error, so the accepting test
 * compares values and the rejecting test compares the exact error text. The formatter cannot fail
 * here and its output is compared directly.
 */
#include "core/duration.h"

#include <gtest/gtest.h>

namespace core {
namespace {

using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// Fractions scale by their unit, so "1.5h" is 90 minutes, and parts add up, so "1h2m3.5s" is 1 h +
// 2 min + 3500 ms. The last row is the largest count that fits; one nanosecond more is among the
// rejected texts below.
TEST(DurationTest, ParsesUnitTexts) {
  const struct {
    const char* text;
    Duration want;
  } cases[] = {
      {"10s", seconds(10)},
      {"1m30s", seconds(90)},
      {"600s", minutes(10)},
      {"1.5h", minutes(90)},
      {"300ms", milliseconds(300)},
      {"2us", microseconds(2)},
      {"2\xC2\xB5s", microseconds(2)},
      {"-1m", -minutes(1)},
      {"+5s", seconds(5)},
      {"1h2m3.5s", hours(1) + minutes(2) + milliseconds(3500)},
      {".5s", milliseconds(500)},
      {"5", nanoseconds(5)},  // a bare integer counts as nanoseconds
      {"0", nanoseconds(0)},
      {"9223372036854775807ns", nanoseconds(INT64_MAX)},
  };
  for (const auto& c : cases) {
    auto d = ParseDuration(c.text);
    // Ends the test at the first row that fails to parse, because the next line dereferences the
    // result.
    ASSERT_TRUE(d.ok()) << c.text << ": " << d.status().message();
    EXPECT_EQ(*d, c.want) << c.text;
  }
}

// A bare number passes only as a whole integer: "1.5" has a fraction and "10s5" has a part before
// it, so both lack a unit although "5" parses. A count past INT64_MAX gets the same general
// message as text with no number.
TEST(DurationTest, RejectsMalformedTexts) {
  const struct {
    const char* text;
    const char* err;
  } cases[] = {
      {"", "\"\" is not a duration such as 10s, 1m30s or 300ms"},
      {"abc", "\"abc\" is not a duration such as 10s, 1m30s or 300ms"},
      {"5x", "\"5x\" has an unknown unit \"x\" (ns, us, ms, s, m or h)"},
      {"1.5", "\"1.5\" lacks a unit (ns, us, ms, s, m or h)"},
      {"10s5", "\"10s5\" lacks a unit (ns, us, ms, s, m or h)"},
      {"9223372036854775808ns", "\"9223372036854775808ns\" is not a duration such as 10s, 1m30s or 300ms"},
      {"-", "\"-\" is not a duration such as 10s, 1m30s or 300ms"},
  };
  for (const auto& c : cases) {
    auto d = ParseDuration(c.text);
    ASSERT_FALSE(d.ok()) << c.text;
    EXPECT_EQ(d.status().message(), c.err);
  }
}

// Once a larger unit appears, the smaller ones follow even when zero: 3600 s gives "1h0m0s". Below
// one second a single unit with a fraction is used, so 1500 ns becomes "1.5" microseconds.
TEST(DurationTest, FormatsFromTheLargestUnitDown) {
  const struct {
    Duration d;
    const char* want;
  } cases[] = {
      {nanoseconds(0), "0s"},       {seconds(5), "5s"},
      {seconds(60), "1m0s"},        {minutes(10), "10m0s"},
      {hours(1), "1h0m0s"},         {milliseconds(1500), "1.5s"},
      {milliseconds(300), "300ms"}, {nanoseconds(1500), "1.5\xC2\xB5s"},
      {nanoseconds(5), "5ns"},      {-seconds(90), "-1m30s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want);
}

}  // namespace
}  // namespace core
