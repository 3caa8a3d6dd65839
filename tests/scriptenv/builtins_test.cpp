/*
 * Runs the functions offered to scripts, under crc, logger and apilib, through snippets in a Vm
 * and checks their results, their error texts and the log records they leave. Text turns an
 * outcome into one string, so a failed run can be compared in the same way as a successful one.
 * The log cases put a memory sink behind the default logger before they make the Vm, then parse
 * the last record as JSON.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>

#include "logger/memory_sink.h"
#include "scriptenv/builtins.h"
#include "scriptenv/crc.h"
#include "scriptenv/script_log.h"
#include "scriptenv/vm.h"

namespace scriptenv {
namespace {

std::string Text(Vm& vm, const std::string& code) {
  auto r = vm.Eval(code, "t.js");
  if (!r.ok()) return "error: " + r.status().message();
  // The conversion gives null when it fails, shown as "?". The text is copied into out before the
  // engine's string is freed.
  const char* s = JS_ToCString(vm.ctx(), r->get());
  std::string out = s ? s : "?";
  JS_FreeCString(vm.ctx(), s);
  return out;
}

TEST(CrcTest, CheckValues) {
  auto vm = std::move(*GetVm());
  // want is a double because script numbers are doubles. A 64-bit checksum is therefore compared
  // only after rounding to 53 significant bits; the native calls below the table compare all 64.
  const struct {
    const char* code;
    double want;
  } cases[] = {
      {"crc.checksum32(Buffer.from('123456789'), 0xEDB88320)", 0xCBF43926},
      {"crc.checksum32(Buffer.from('123456789'), 0x82F63B78)", 0xE3069283},
      {"crc.checksumModbus(Buffer.from('123456789'))", 0x4B37},
      {"crc.checksumModbus(Buffer.from([1, 3, 0, 0, 0, 10]))", 0xCDC5},
      {"crc.checksum16(Buffer.from('123456789'), 0xA001)", 0x4B37},
      {"crc.checksum32(Buffer.alloc(0), 0xEDB88320)", 0},
      {"crc.checksum16(Buffer.alloc(0), 0x1234)", 0xFFFF},
      {"crc.checksum32(Buffer.from('x123456789').subarray(1), 0xEDB88320)", 0xCBF43926},
      // The ISO polynomial 0xD800000000000000 as the negative number with the same bits.
      {"crc.checksum64(Buffer.from('123456789'), -0x2800000000000000)", static_cast<double>(0xB90956C775A41001ull)},
      {"crc.checksum32(Buffer.from('123456789'), '3988292384')", 0xCBF43926},  // number conversion
      // Storage held by nothing but the getter's result, and a polynomial whose
      // conversion runs script code (and collects garbage) after the bytes were taken.
      {"crc.checksum32({get buffer() { return new Uint8Array(Buffer.from('123456789')).buffer; },"
       " offset: 0, length: 9}, {valueOf() { for (let i = 0; i < 256; i++) new ArrayBuffer(64);"
       " return 0xEDB88320; }})",
       0xCBF43926},
      {"crc.checksum32({get buffer() { return new ArrayBuffer(1 << 20); }, offset: 0, length: 1 << 20},"
       " 0xEDB88320) === crc.checksum32(Buffer.alloc(1 << 20), 0xEDB88320) ? 1 : 0",
       1},
  };
  for (const auto& c : cases) {
    auto r = vm->Eval(c.code, "crc.js");
    ASSERT_TRUE(r.ok()) << c.code << ": " << r.status().message();
    double got = 0;
    JS_ToFloat64(vm->ctx(), &got, r->get());
    EXPECT_EQ(got, c.want) << c.code;
  }
  const std::string digits = "123456789";
  // The span only points into digits, which has to outlive it.
  const std::span<const uint8_t> d(reinterpret_cast<const uint8_t*>(digits.data()), digits.size());
  EXPECT_EQ(Crc64(d, 0xC96C5795D7870F42ull), 0x995DC9BBDF1939FAull);  // CRC-64/XZ
  EXPECT_EQ(Crc64(d, 0xD800000000000000ull), 0xB90956C775A41001ull);
  EXPECT_EQ(CrcModbus(d), 0x4B37);
}

// The error reaches the caller through the status of Eval alone. Its text shows the rejected
// value, with list items parted by blanks: {a: [1, 'x']} becomes {a:[1 x]}. A missing polynomial
// and NaN give the same message. The final 52677 is 0xCDC5, the value the table above has for
// these bytes.
TEST(CrcTest, BadArgumentsStopTheRunUncaught) {
  auto vm = std::move(*GetVm());
  EXPECT_EQ(Text(*vm, "try { crc.checksum32('abc', 1) } catch (e) { 'caught' }"),
            "error: data 参数不是有效的 Buffer 对象, abc");
  EXPECT_EQ(Text(*vm, "try { crc.checksum32(Buffer.from([1])) } finally { globalThis.f = 1 }"), "error: 无效的二项式");
  EXPECT_EQ(Text(*vm, "typeof f"), "undefined");  // neither catch nor finally ran
  EXPECT_EQ(Text(*vm, "crc.checksum16(Buffer.from([1]), NaN)"), "error: 无效的二项式");
  EXPECT_EQ(Text(*vm, "crc.checksumModbus({a: [1, 'x']})"), "error: data 参数不是有效的 Buffer 对象, {a:[1 x]}");
  // The instance still works afterwards.
  EXPECT_EQ(Text(*vm, "crc.checksumModbus(Buffer.from([1, 3, 0, 0, 0, 10]))"), "52677");
}

class ScriptLogTest : public ::testing::Test {
 protected:
  // sink_ is set by its own initializer, which runs before this body, so it can be handed to the
  // logger here.
  ScriptLogTest() { logger::SetDefault(logger::testing::MakeLogger(sink_, true, {}, logger::InfoLevel)); }
  nlohmann::json Last() { return nlohmann::json::parse(sink_->last()); }
  std::shared_ptr<logger::testing::MemorySink> sink_ = std::make_shared<logger::testing::MemorySink>();
};

TEST_F(ScriptLogTest, FactoryLoggerHasNoContext) {
  auto vm = std::move(*GetVm());
  EXPECT_EQ(Text(*vm, "logger.Info('温度', 21.5, [1, 2], {b: 1, a: null}, true)"), "undefined");
  // The time differs from run to run and is copied from the record itself. The other members must
  // match exactly, so an unexpected context key would fail the comparison. Object keys are printed
  // sorted: {b: 1, a: null} becomes {a:null b:1}.
  EXPECT_EQ(Last(), (nlohmann::json{
                        {"time", Last()["time"]}, {"level", "INFO"}, {"msg", "温度 21.5 [1 2] {a:null b:1} true"}}));
  EXPECT_EQ(Text(*vm, "logger.Debug('hidden'); logger.Error('e'); 1"), "1");
  EXPECT_EQ(Last()["level"], "ERROR");
  // Three calls leave two records, as Debug lies below InfoLevel.
  EXPECT_EQ(sink_->records().size(), 2u);
  // rfind from position 0 tests only the start of the text. Method names are case-sensitive, so
  // the lower-case info cannot be called.
  EXPECT_EQ(Text(*vm, "logger.info('x')").rfind("error: TypeError", 0), 0u);
}

TEST_F(ScriptLogTest, ParseLoggerCarriesItsContext) {
  // The callback sets the log context on the Vm. Two of the four texts are empty, and no table key
  // appears in the record.
  auto vm = std::move(*GetVmCallback([](Vm& v) { return SetVM(v, LogOptions{"", "数据处理脚本", "g1", ""}); }));
  Text(*vm, "logger.Warn('w')");
  EXPECT_EQ(Last()["module"], "数据处理脚本");
  EXPECT_EQ(Last()["group"], "g1");
  EXPECT_FALSE(Last().contains("table"));
}

TEST(ApilibTest, SleepMill) {
  auto vm = std::move(*GetVm());
  EXPECT_EQ(Text(*vm, "apilib.SleepMill(0); apilib.SleepMill(-5); 'ok'"), "ok");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Text(*vm, "apilib.SleepMill(100)"), "undefined");
  // Only the lower bound is checked, since a busy machine may sleep longer.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(100));
}

}  // namespace
}  // namespace scriptenv
