/*
 * Checks the conversions of a loosely typed AnyValue to a string, double, 64-bit integer or
 * boolean, and GetValueByType, whose result type follows from a field type name. Values are
 * accepted from numbers, booleans and text, while lists, maps, bytes and the empty value are
 * refused where tested. Error cases compare the complete message, so its wording and quotes must
 * stay as they are.
 */
#include "sdk/numberx/numberx.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace numberx {
namespace {

using entity::AnyValue;

const char* kTypesMsg =
    "数据类型非int, int8, int16, int32, int64, uint, uint8, uint16, uint32, uint64, float32, float64, "
    "string, bool";

// Without a field type, numbers and booleans become a double and text stays text; containers and
// bytes have no such form.
TEST(NumberxTest, GetValueByTypeWithoutFieldType) {
  EXPECT_EQ(std::get<double>(*GetValueByType("", AnyValue(int64_t{3}))), 3.0);
  EXPECT_EQ(std::get<double>(*GetValueByType("", AnyValue(true))), 1.0);
  EXPECT_EQ(std::get<std::string>(*GetValueByType("", AnyValue("abc"))), "abc");
  EXPECT_EQ(std::get<double>(*GetValueByType("", AnyValue(uint8_t{200}))), 200.0);
  EXPECT_EQ(std::get<double>(*GetValueByType("Float", AnyValue(int32_t{1}))), 1.0);  // unknown type
  EXPECT_EQ(GetValueByType("", AnyValue(entity::List{AnyValue(1.0)})).status().message(), kTypesMsg);
  EXPECT_EQ(GetValueByType("", AnyValue(entity::Bytes{1})).status().message(), kTypesMsg);
}

TEST(NumberxTest, GetValueByTypeWithFieldType) {
  EXPECT_EQ(std::get<std::string>(*GetValueByType("string", AnyValue(0.1))), "0.1");
  // A boolean result is held as int64_t 0 or 1. The text "0.0" is read as a number, and zero gives
  // 0.
  EXPECT_EQ(std::get<int64_t>(*GetValueByType("boolean", AnyValue("0.0"))), 0);
  // A floating value loses its fraction towards zero, so -12.9 gives -12, while the text "12.5"
  // below is refused instead of cut.
  EXPECT_EQ(std::get<int64_t>(*GetValueByType("integer", AnyValue(-12.9))), -12);
  EXPECT_EQ(std::get<double>(*GetValueByType("float", AnyValue("2.5"))), 2.5);
  EXPECT_FALSE(GetValueByType("integer", AnyValue("12.5")).ok());
}

TEST(NumberxTest, GetString) {
  // A float is written with the digits that suit its own precision, so 0.1f gives 0.1. No exponent
  // is used: 1e21 becomes 22 digits here, unlike in the JSON encoder.
  const struct {
    AnyValue v;
    const char* want;
  } cases[] = {
      {0.1, "0.1"},
      {0.1f, "0.1"},
      {1.5f, "1.5"},
      {100.0f, "100"},
      {3.141592653589793, "3.141592653589793"},
      {1e21, "1000000000000000000000"},
      {int8_t{-5}, "-5"},
      {uint64_t{18446744073709551615u}, "18446744073709551615"},
      {true, "1"},
      {false, "0"},
      {"x", "x"},
  };
  for (const auto& c : cases) EXPECT_EQ(*GetString(c.v), c.want);
  EXPECT_EQ(GetString(AnyValue()).status().message(), "不能转字符串,数据类型未知或错误");
}

TEST(NumberxTest, GetFloat) {
  EXPECT_EQ(*GetFloat(AnyValue("1e5")), 1e5);
  EXPECT_EQ(*GetFloat(AnyValue("+1.5")), 1.5);
  EXPECT_TRUE(std::isinf(*GetFloat(AnyValue("-Inf"))));
  EXPECT_EQ(*GetFloat(AnyValue(0.1f)), static_cast<double>(0.1f));  // widened exactly
  // The largest uint64_t, 2^64 - 1, has no exact double and rounds up to 2^64.
  EXPECT_EQ(*GetFloat(AnyValue(uint64_t{18446744073709551615u})), 18446744073709551616.0);
  EXPECT_EQ(GetFloat(AnyValue("1e400")).status().message(),
            "转换值 1e400 到 float 错误,\"1e400\" does not fit a 64-bit floating-point number");
  EXPECT_EQ(GetFloat(AnyValue("abc")).status().message(), "转换值 abc 到 float 错误,\"abc\" is not a number");
  // Leading space is not skipped. The message shows two spaces because the rejected text itself
  // begins with one.
  EXPECT_EQ(GetFloat(AnyValue(" 1")).status().message(), "转换值  1 到 float 错误,\" 1\" is not a number");
  EXPECT_EQ(GetFloat(AnyValue(entity::Map{})).status().message(), "不能转浮点数,数据类型未知或错误");
}

TEST(NumberxTest, GetInt) {
  EXPECT_EQ(*GetInt(AnyValue("-42")), -42);
  EXPECT_EQ(*GetInt(AnyValue("+7")), 7);
  EXPECT_EQ(*GetInt(AnyValue(12.9)), 12);
  EXPECT_EQ(*GetInt(AnyValue(-12.9f)), -12);
  EXPECT_EQ(*GetInt(AnyValue(uint64_t{18446744073709551615u})), -1);  // the bit pattern
  EXPECT_EQ(*GetInt(AnyValue(true)), 1);
  EXPECT_EQ(GetInt(AnyValue("12.5")).status().message(),
            "转换值 12.5 到 integer 错误,\"12.5\" is not a decimal integer");
  // Twenty nines exceed the int64_t range, which is reported differently from text that is not an
  // integer at all.
  EXPECT_EQ(GetInt(AnyValue("99999999999999999999")).status().message(),
            "转换值 99999999999999999999 到 integer 错误,"
            "\"99999999999999999999\" does not fit a 64-bit integer");
  EXPECT_EQ(GetInt(AnyValue()).status().message(), "不能转整型,数据类型未知或错误");
}

TEST(NumberxTest, GetBool) {
  // The words true and false are matched in lower case; other text must parse as a number and is
  // true unless zero. NaN differs from zero and so is true, while -0.0 equals zero and is false.
  const struct {
    AnyValue v;
    int64_t want;
  } cases[] = {
      {"true", 1},     {"false", 0}, {"0.0", 0},        {"NaN", 1}, {"2", 1},
      {int16_t{0}, 0}, {-0.0, 0},    {std::nan(""), 1}, {true, 1},  {uint32_t{7}, 1},
  };
  for (const auto& c : cases) EXPECT_EQ(*GetBool(c.v), c.want);
  EXPECT_EQ(GetBool(AnyValue("TRUE")).status().message(),
            "转换值 TRUE 解析浮点到 boolean 错误,\"TRUE\" is not a number");
  EXPECT_EQ(GetBool(AnyValue(entity::Bytes{})).status().message(), "不能转布尔类型,数据类型未知或错误");
}

TEST(NumberxTest, FieldTypeNames) {
  for (const char* n : {"string", "boolean", "integer", "float"}) EXPECT_EQ(FieldType{n}.String(), n);
  // Type names are matched with their exact letter case, so "Float" counts as unknown.
  EXPECT_EQ(FieldType{"Float"}.String(), "UNKNOWN");
  EXPECT_EQ(FieldType{""}.String(), "UNKNOWN");
}

}  // namespace
}  // namespace numberx
