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
  EXPECT_EQ(Json("\xff"), R"("\ufffd")");          // invalid UTF-8
  EXPECT_EQ(Json("\xe4\xb8"), R"("\ufffd\ufffd")");  // truncated sequence
  EXPECT_EQ(Json("\xe2\x80\xa8"), R"("\u2028")");
}

TEST(TextTest, CaseAndTrim) {
  EXPECT_EQ(AsciiUpper("mQtt"), "MQTT");
  EXPECT_EQ(AsciiLower("DriverGrpc.Port"), "drivergrpc.port");
  EXPECT_EQ(TrimSpace(" \t9000\n "), "9000");
  EXPECT_EQ(TrimSpace("   "), "");
}

}  // namespace
}  // namespace core
