// Rate limiting of the receive path's per-datagram records and the bounded
// renderings of datagrams and texts.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "logger/memory_sink.h"
#include "service/net/log_limit.h"

namespace service {
namespace {

using Clock = LogLimiter::Clock;

// Timestamps are passed in rather than read from the clock, so the test crosses a one-second
// window without sleeping. With a limit of 3, ten attempts of one kind leave three records and
// seven drops.
TEST(LogLimiterTest, KindsAreLimitedApartAndDropsAreCountedOnTheNextRecord) {
  auto sink = std::make_shared<logger::testing::MemorySink>();
  const auto log = logger::testing::MakeLogger(sink, true);
  LogLimiter limiter(3);
  const Clock::time_point t0 = Clock::now();
  auto write = [&](LogKind kind, Clock::time_point at) {
    // A null result means the record is dropped; otherwise the record has to be written through
    // the returned logger, which is what carries the suppressed count.
    if (auto* l = limiter.Allow(log, kind, logger::Severity::kWarn, at)) {
      l->Warnf("k{}", static_cast<int>(kind));
      return true;
    }
    return false;
  };
  // Within one second: three per kind, whatever the other kinds do.
  int written = 0;
  // Each true adds 1, so written counts the records let through at 0 to 9 ms.
  for (int i = 0; i < 10; ++i) written += write(LogKind::kScriptFailed, t0 + std::chrono::milliseconds(i));
  EXPECT_EQ(written, 3);
  EXPECT_TRUE(write(LogKind::kNoDevice, t0 + std::chrono::milliseconds(20)));
  // The next second: written again, carrying the count of the seven dropped.
  EXPECT_TRUE(write(LogKind::kScriptFailed, t0 + std::chrono::milliseconds(1001)));
  EXPECT_TRUE(write(LogKind::kScriptFailed, t0 + std::chrono::milliseconds(1002)));
  const auto records = sink->records();
  // Three script failures, one record of the other kind, then two script failures in the next
  // second: 3 + 1 + 2.
  ASSERT_EQ(records.size(), 6u);
  for (size_t i = 0; i < records.size(); ++i) {
    const auto j = nlohmann::json::parse(records[i]);
    // Index 4 is the first script failure after the window turned. The count is reported once, so
    // index 5 must not repeat it, and index 3 belongs to a kind that dropped nothing.
    if (i == 4) {
      EXPECT_EQ(j["suppressed"], 7) << records[i];
    } else {
      EXPECT_FALSE(j.contains("suppressed")) << records[i];
    }
  }
}

TEST(LogLimiterTest, RecordsBelowTheThresholdAreNeitherWrittenNorCounted) {
  auto sink = std::make_shared<logger::testing::MemorySink>();
  const auto log = logger::testing::MakeLogger(sink, true, {}, logger::ErrorLevel);
  LogLimiter limiter(1);
  const Clock::time_point t0 = Clock::now();
  // The logger's threshold is error, so these five warnings are refused by severity. Had they used
  // up the limit of 1, the error record below at the same instant would be refused too.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(limiter.Allow(log, LogKind::kNoDevice, logger::Severity::kWarn, t0), nullptr);
  const auto* l = limiter.Allow(log, LogKind::kNoDevice, logger::Severity::kError, t0);
  ASSERT_NE(l, nullptr);
  l->Errorf("x");
  EXPECT_EQ(sink->records().size(), 1u);
  EXPECT_EQ(sink->last().find("suppressed"), std::string::npos);
}

TEST(LogLimiterTest, DatagramsAndTextsAreShownBounded) {
  std::vector<uint8_t> big(1500);
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i);
  std::string prefix = "[";
  // Left without its closing bracket, because the exact-fit case ends in "]" and the longer one in
  // an ellipsis and the total size.
  for (size_t i = 0; i < kShownBytes; ++i) prefix += (i ? " " : "") + std::to_string(i);
  const struct {
    std::string got, want;
  } cases[] = {
      {ShownBytes({}), "[]"},
      {ShownBytes(std::vector<uint8_t>{64, 1, 0, 9}), "[64 1 0 9]"},
      {ShownBytes(std::span<const uint8_t>(big.data(), kShownBytes)), prefix + "]"},
      {ShownBytes(big), prefix + " ...](1500 bytes)"},
      {ClipText("short", 10), "short"},
      {ClipText("0123456789", 10), "0123456789"},
      {ClipText("0123456789a", 10), "0123456789...(11 bytes)"},
      // Never cut inside a character: "数" is three bytes.
      {ClipText("ab数据", 4), "ab...(8 bytes)"},
      {ClipText("ab数据", 5), "ab数...(8 bytes)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

}  // namespace
}  // namespace service
