#include "core/text.h"

#include <gtest/gtest.h>

namespace core {
namespace {

std::string Json(std::string_view s, bool html = false) {
  std::string out;
  AppendJsonString(out, s, html);
  return out;
}

TEST(TextTest, JsonStringEscaping) {
  EXPECT_EQ(Json("a\"b\\c"), R"("a\"b\\c")");
  EXPECT_EQ(Json("\n\r\t\x01"), R"("\n\r\t\u0001")");
  EXPECT_EQ(Json("中文"), "\"中文\"");
  EXPECT_EQ(Json("<a&b>"), "\"<a&b>\"");
  EXPECT_EQ(Json("<a&b>", true), R"("\u003ca\u0026b\u003e")");
  EXPECT_EQ(Json("\xff"), R"("\ufffd")");            // invalid UTF-8
  EXPECT_EQ(Json("\xe4\xb8"), R"("\ufffd\ufffd")");  // truncated sequence
  EXPECT_EQ(Json("\xe2\x80\xa8"), R"("\u2028")");
}

TEST(TextTest, CaseAndTrim) {
  EXPECT_EQ(AsciiUpper("mQtt"), "MQTT");
  EXPECT_EQ(AsciiLower("DriverGrpc.Port"), "drivergrpc.port");
  EXPECT_EQ(TrimSpace(" \t9000\n "), "9000");
  EXPECT_EQ(TrimSpace("   "), "");
}

TEST(TextTest, TrimSpaceRemovesUnicodeWhiteSpaceOnly) {
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"\u3000dev-1\u3000", "dev-1"},  // ideographic space
      {"\u00a0 9000 \u00a0", "9000"},  // no-break space with blanks
      {"\u2028\u2029\u202f\u205f\u1680\u0085x\u2000\u200a", "x"},
      {"\u3000\u00a0\u2003", ""},              // nothing but white space
      {"\u200b x \u200b", "\u200b x \u200b"},  // zero-width space is not white space
      {"\u4e2d\u6587 ", "\u4e2d\u6587"},       // letters ending in bytes 0x80-0xBF stay
      {"\xa0x\xa0", "\xa0x\xa0"},              // a lone continuation byte is not U+00A0
      {"\xc2 x \xe3\x80", "\xc2 x \xe3\x80"},  // truncated sequences are kept
      {" \xe3\x80\x80", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(TrimSpace(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace core
