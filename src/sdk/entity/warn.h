// Warning (alarm) records and the message bodies of warnings and recoveries.
//
// Thread-safety: plain records.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "core/status.h"
#include "sdk/entity/any_value.h"
#include "sdk/entity/tag.h"

namespace entity {

using TimePoint = std::chrono::system_clock::time_point;

// A tag with its value, as the tags concerned by a warning.
struct WarnTag {
  entity::Tag Tag;
  AnyValue Value;
};

using WarnProcessed = std::string;
using WarnStatus = std::string;

struct Warn {
  std::string ID;
  std::string TableId;
  std::string TableDataId;
  std::string Level;
  std::string Ruleid;
  std::vector<WarnTag> Fields;
  std::vector<std::string> WarningType;
  WarnProcessed Processed;
  std::optional<TimePoint> Time;  // absent: now
  bool Alert = false;
  WarnStatus Status;
  bool Handle = false;
  std::string Desc;
};

struct WarnRecoveryData {
  std::optional<TimePoint> Time;  // absent: now
  std::vector<WarnTag> Fields;
};

struct WarnRecovery {
  std::vector<std::string> ID;
  WarnRecoveryData Data;
};

// RFC 3339 with whole seconds in the host's local time zone ("Z" at offset 0).
std::string FormatTime(TimePoint t);

// The body of a warning, with the resolved table and the time to state.
core::Result<std::string> EncodeWarnSend(const Warn& w, const std::string& table, TimePoint t);
// The body of a recovery with the time to state.
core::Result<std::string> EncodeWarnRecoverySend(const WarnRecovery& r, TimePoint t);

}  // namespace entity
