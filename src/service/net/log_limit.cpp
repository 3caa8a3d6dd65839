/*
 * Limits log records by kind in one-second windows and shortens the bytes and texts they show.
 */
#include "service/net/log_limit.h"

#include <fmt/format.h>

namespace service {

// With a limit of 10, 13 records in one window give 10 loggers and 3 nulls; the first record of
// the next window carries suppressed=3. A severity that is off returns before the slot is touched,
// so it is not counted.
const logger::Logger* LogLimiter::Allow(const logger::Logger& log, LogKind kind, logger::Severity severity,
                                        Clock::time_point now) {
  if (!log.Enabled(severity)) return nullptr;
  Slot& s = slots_[static_cast<size_t>(kind)];
  if (now - s.window >= std::chrono::seconds(1)) {
    s.window = now;
    s.written = 0;
  }
  if (s.written >= per_second_) {
    ++s.dropped;
    return nullptr;
  }
  ++s.written;
  if (s.dropped == 0) return &log;
  // Kept in a member because the caller gets a pointer to it; the next emplace destroys it.
  with_count_.emplace(log.WithField("suppressed", s.dropped));
  s.dropped = 0;
  return &*with_count_;
}

std::string BytesText(std::span<const uint8_t> data) {
  std::string out = "[";
  for (size_t i = 0; i < data.size(); ++i) {
    if (i > 0) out.push_back(' ');
    out += std::to_string(data[i]);
  }
  return out + "]";
}

std::string ShownBytes(std::span<const uint8_t> data) {
  std::string out = "[";
  const size_t shown = std::min(data.size(), kShownBytes);
  for (size_t i = 0; i < shown; ++i) {
    if (i > 0) out.push_back(' ');
    out += std::to_string(data[i]);
  }
  if (shown == data.size()) return out + "]";
  return fmt::format("{} ...]({} bytes)", out, data.size());
}

std::string ClipText(std::string_view text, size_t max) {
  if (text.size() <= max) return std::string(text);
  // text[cut] is in range because the text is longer than max.
  size_t cut = max;
  // Back up to the first byte of a UTF-8 character.
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return fmt::format("{}...({} bytes)", text.substr(0, cut), text.size());
}

}  // namespace service
