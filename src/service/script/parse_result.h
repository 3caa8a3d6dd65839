// What the parse script's handler returned, read into records for the parse
// pipeline: the conversion rules and the printed forms its warnings show.
//
// Thread-safety: used on the thread running the instance the value belongs
// to, while that instance lives.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/status.h"
#include "scriptenv/value.h"
#include "sdk/entity/point.h"

namespace service {

// One record of the script's result.
struct ParseResult {
  std::string ID;
  std::string Table;
  int64_t Time = 0;
  std::optional<std::map<std::string, entity::AnyValue>> Values;  // nullopt: absent or null
};

// The most values (array elements, object members and scalars, counted
// through the whole result) a parse result may hold.
inline constexpr size_t kMaxResultValues = 100000;

// The script's result as records: an array of objects (or nulls) with the
// keys ID, table, time and values in any letter case. Numbers become 64-bit
// floats; NaN, infinities, functions or a value that contains itself anywhere
// fail the whole array, as do texts where numbers belong and the reverse, a
// failure raised while the value is read (a getter that throws, the run's
// deadline) and a result of more than kMaxResultValues values.
core::Result<std::vector<ParseResult>> ConvertResult(scriptenv::Ref v);

// A script value as the warnings show it (the default printed form), cut
// after a bounded length; members that cannot be read show as "?".
std::string ResultText(scriptenv::Ref v);

// One handler call's return value, offering what the pipeline reads of it.
class ParseReturn {
 public:
  explicit ParseReturn(scriptenv::Value v);

  // undefined, null or NaN: the script gave no data.
  bool Nothing() const;
  // ConvertResult of the value.
  core::Result<std::vector<ParseResult>> Records() const;
  // ResultText of the value.
  std::string Shown() const;
  // The value as a native value in its plain printed form (debug lines).
  std::string Plain() const;

 private:
  scriptenv::Value v_;
};

}  // namespace service
