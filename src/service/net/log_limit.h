// Bounds on what the receive path writes to the log for bad input: at most a
// few records of one kind per second (the rest are counted and the count is
// attached to the next record of that kind written), a bounded prefix of a
// datagram, and bounded error and value texts.
//
// Thread-safety: a LogLimiter is used by one receive loop thread; the text
// helpers are free functions without state.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "logger/logger.h"

namespace service {

// The kinds of per-datagram records that are rate-limited.
enum class LogKind : int {
  kEmptyDatagram,
  kReadFailed,
  kParseFailed,
  kWriteFailed,
  kScriptFailed,
  kNoResult,
  kBadResult,
  kEmptyId,
  kEmptyValues,
  kNoDeviceInTable,
  kNoDevice,
  kManyDevices,
  kMissingTag,
  kNoFields,
  kHandlingFailed,
  kCount,
};

class LogLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr uint32_t kPerSecond = 10;

  explicit LogLimiter(uint32_t per_second = kPerSecond) : per_second_(per_second) {}

  // The logger to write one record of `kind` at `severity` with, or nullptr
  // when the record is not to be written (the severity is off, or the kind
  // has used up its records of this second; those are counted). The logger
  // carries the attribute "suppressed" when records of this kind were
  // dropped since the last one written. Valid until the next call.
  const logger::Logger* Allow(const logger::Logger& log, LogKind kind,
                              logger::Severity severity = logger::Severity::kWarn,
                              Clock::time_point now = Clock::now());

 private:
  struct Slot {
    Clock::time_point window{};
    uint32_t written = 0;
    uint64_t dropped = 0;
  };
  uint32_t per_second_;
  std::array<Slot, static_cast<size_t>(LogKind::kCount)> slots_{};
  std::optional<logger::Logger> with_count_;
};

// The largest number of datagram bytes shown in one record.
inline constexpr size_t kShownBytes = 64;
// The largest error or value text shown in one record, in bytes.
inline constexpr size_t kShownText = 2048;

// "[1 2 3]": every byte of `data`, as the debug lines show a datagram.
std::string BytesText(std::span<const uint8_t> data);
// "[1 2 3]": a datagram as the receive path's log lines show it, whole up to
// kShownBytes; longer ones show their first kShownBytes and their length:
// "[1 2 ... 64 ...](1500 bytes)".
std::string ShownBytes(std::span<const uint8_t> data);
// `text` cut to at most `max` bytes on a UTF-8 character boundary, with
// "...(N bytes)" appended when it was cut.
std::string ClipText(std::string_view text, size_t max = kShownText);

}  // namespace service
