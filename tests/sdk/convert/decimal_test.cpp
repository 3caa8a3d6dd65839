/*
 * Pins down decimal arithmetic by its printed text: how floats and integers enter, exact sums and
 * products, division to 16 places, rounding at positive and negative places, and conversion back
 * to the nearest double. Many rows sit on a boundary, such as an exact half, the end of the 64-bit
 * range or an extreme place count. Inputs are mostly written as strings and parsed, so no binary
 * rounding creeps in before the operation under test.
 */
#include "sdk/convert/decimal.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace convert {
namespace {

// A literal that does not parse is recorded as a failure and replaced by a default value, so the
// remaining rows still run.
Decimal P(const char* s) {
  auto d = Decimal::Parse(s);
  EXPECT_TRUE(d.has_value()) << s;
  return d.value_or(Decimal());
}

TEST(DecimalTest, FloatsEnterThroughTheirShortestDecimal) {
  const struct {
    double in;
    const char* want;
  } cases[] = {
      {0.1, "0.1"},
      {21.5, "21.5"},
      {-0.0, "0"},
      {1152921504606846976.0, "1152921504606847000"},  // 2^60: shortest, not exact
      {1e21, "1000000000000000000000"},
      {123456789012345678.0, "123456789012345680"},
  };
  for (const auto& c : cases) EXPECT_EQ(Decimal::FromDouble(c.in).ToString(), c.want) << c.in;
  // This is the smallest positive double, and its shortest decimal has a single digit after 323
  // zeros.
  EXPECT_EQ(Decimal::FromDouble(5e-324).ToString(), "0." + std::string(323, '0') + "5");
  // The shortest form is taken for the float type itself. Widened to double first, 0.1f would
  // print as 0.10000000149011612.
  EXPECT_EQ(Decimal::FromFloat(0.1f).ToString(), "0.1");
  // 2^24 + 1 has no float of its own, so the literal is already 16777216 before the conversion.
  EXPECT_EQ(Decimal::FromFloat(16777217.0f).ToString(), "16777216");
  // 2^63 is one more than a signed 64-bit integer holds. INT64_MIN below is the opposite edge,
  // with no positive counterpart in that type.
  EXPECT_EQ(Decimal::FromUint(9223372036854775808ull).ToString(), "9223372036854775808");
  EXPECT_EQ(Decimal::FromUint(UINT64_MAX).ToString(), "18446744073709551615");
  EXPECT_EQ(Decimal::FromInt(INT64_MIN).ToString(), "-9223372036854775808");
}

TEST(DecimalTest, ExactArithmetic) {
  const struct {
    const char *a, *op, *b, *want;
  } cases[] = {
      {"0.1", "+", "0.2", "0.3"},
      {"1e20", "+", "1e-20", "100000000000000000000.00000000000000000001"},
      {"9223372036854775807", "+", "1", "9223372036854775808"},  // leaves the machine word
      {"-9223372036854775808", "-", "1", "-9223372036854775809"},
      {"3", "-", "5.5", "-2.5"},
      {"1.1", "*", "1.1", "1.21"},
      {"99999999999", "*", "99999999999", "9999999999800000000001"},
      {"12.3", "*", "0.1", "1.23"},
  };
  for (const auto& c : cases) {
    Decimal r;
    // As a std::string the operator is compared by content; comparing the char pointers with a
    // literal would compare addresses.
    const std::string op = c.op;
    if (op == "+") r = P(c.a) + P(c.b);
    if (op == "-") r = P(c.a) - P(c.b);
    if (op == "*") r = P(c.a) * P(c.b);
    EXPECT_EQ(r.ToString(), c.want) << c.a << c.op << c.b;
  }
}

TEST(DecimalTest, DivisionRoundsTo16PlacesHalfAwayFromZero) {
  // 5e-17 is exactly half of the last kept place, 1e-16, so it moves away from zero on either
  // side, while 4.9e-17 drops to 0. Exact quotients are not padded: 1 / 8 stays 0.125.
  const struct {
    const char *a, *b, *want;
  } cases[] = {
      {"2", "3", "0.6666666666666667"},
      {"-2", "3", "-0.6666666666666667"},
      {"2", "-3", "-0.6666666666666667"},
      {"1", "3", "0.3333333333333333"},
      {"1", "8", "0.125"},
      {"2048", "4095", "0.5001221001221001"},
      {"5e-17", "1", "0.0000000000000001"},  // exactly half: away from zero
      {"-5e-17", "1", "-0.0000000000000001"},
      {"4.9e-17", "1", "0"},
      {"1e30", "7", "142857142857142857142857142857.1428571428571429"},  // big path
      {"1", "1e-30", "1000000000000000000000000000000"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(P(c.a).Div(P(c.b)).ToString(), c.want) << c.a << "/" << c.b;
  }
}

TEST(DecimalTest, RoundHalfAwayFromZero) {
  const struct {
    const char* v;
    // Negative places round to the left of the point: -1 means tens, so 1235 becomes 1240. At -19
    // the unit is 10^19 and its half is 5 * 10^18, so 5000000000000000000 rounds up to a result
    // that no longer fits a signed 64-bit word. The lowest int32_t cannot be negated in its own
    // type, which is why it has a row.
    int32_t places;
    std::string want;
  } cases[] = {
      {"50.01221001221001", 2, "50.01"},
      {"2.5", 0, "3"},
      {"-2.5", 0, "-3"},
      {"1235", -1, "1240"},
      {"-1235", -1, "-1240"},
      {"1234", -1, "1230"},
      {"12.34", 1, "12.3"},
      {"0.05", 1, "0.1"},
      {"7", 3, "7"},
      {"1e-30", 2, "0"},
      {"5e-21", 20, "0.00000000000000000001"},
      {"123456789012345678901234567890.5", 0, "123456789012345678901234567891"},
      // Extreme place counts: no overflow, no giant powers of ten.
      {"1234.5", std::numeric_limits<int32_t>::min(), "0"},
      {"-1234.5", std::numeric_limits<int32_t>::min() + 1, "0"},
      {"1234.5", std::numeric_limits<int32_t>::max(), "1234.5"},
      {"1e-999999", std::numeric_limits<int32_t>::max(), "0." + std::string(999998, '0') + "1"},
      {"123456789012345678901234567890", -2000000000, "0"},
      {"5000000000000000000", -19, "10000000000000000000"},  // 19 places off a machine word
      {"-4999999999999999999", -19, "0"},
      {"-9223372036854775808", -19, "-10000000000000000000"},
      {"9223372036854775807", -20, "0"},
      {"550000000000000000000", -21, "1000000000000000000000"},  // a big coefficient, one digit kept
      {"450000000000000000000", -21, "0"},
      {"450000000000000000000", -22, "0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(P(c.v).Round(c.places).ToString(), c.want) << c.v << " @" << c.places;
  }
}

TEST(DecimalTest, ComparisonIsExact) {
  // As doubles these two would be equal, so the comparison has to work on the decimal digits.
  EXPECT_TRUE(P("0.1") < P("0.10000000000000001"));
  // The same number with a different exponent must still compare equal.
  EXPECT_TRUE(P("100") == P("1e2"));
  EXPECT_TRUE(P("-1e30") < P("-1e29"));
  EXPECT_EQ(P("0.000").Sign(), 0);
  EXPECT_EQ(Decimal::FromDouble(0.1).Cmp(P("0.1")), 0);
}

TEST(DecimalTest, NearestFloatIsCorrectlyRounded) {
  // 2^53 + 1 lies midway between 9007199254740992 and 9007199254740994 and goes to the one with
  // the even significand, the lower. 9007199254740995 is midway too, but there the even one is
  // above. Too large a magnitude gives a signed infinity, too small a one gives zero.
  const struct {
    const char* v;
    double want;
  } cases[] = {
      {"0.1", 0.1},
      {"50.01221001221001", 50.01221001221001},
      {"9007199254740993", 9007199254740992.0},  // tie: to even
      {"9007199254740995", 9007199254740996.0},
      {"1.7976931348623157e308", 1.7976931348623157e308},
      {"1e400", std::numeric_limits<double>::infinity()},
      {"-1e400", -std::numeric_limits<double>::infinity()},
      {"1e-400", 0.0},
      {"122.1001221001221", 122.1001221001221},
      {"123456789012345678901234567890", 1.2345678901234568e29},
  };
  // EXPECT_EQ allows no tolerance, so a result one step away from the nearest double fails.
  for (const auto& c : cases) EXPECT_EQ(P(c.v).ToDouble(), c.want) << c.v;
}

TEST(DecimalTest, ParseRejectsNonNumbers) {
  // The rows include an exponent without digits, a lone sign, a second point and a hex prefix.
  // Text that merely starts like a number must give no value, not the part that could be read.
  for (const char* s : {"", "-", "abc", "1e", "1.2.3", "0x10", "1e+"}) {
    EXPECT_FALSE(Decimal::Parse(s).has_value()) << s;
  }
}

}  // namespace
}  // namespace convert
