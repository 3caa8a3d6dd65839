// Data points handed to point writing, and the message body it publishes.
//
// Thread-safety: plain records.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "sdk/entity/any_value.h"
#include "sdk/entity/tag.h"

namespace entity {

struct Field {
  std::shared_ptr<const entity::Tag> Tag;  // shared with the configuration it came from
  AnyValue Value;                          // null: absent
};

struct Point {
  std::string Table;  // may be empty: resolved from the device
  std::string ID;
  std::string CID;
  std::vector<Field> Fields;
  int64_t UnixTime = 0;                                          // milliseconds; 0 means now
  std::optional<std::map<std::string, std::string>> FieldTypes;  // nullopt encodes as null
};

// A published value: a float (numbers and booleans) or a text.
using FieldValue = std::variant<double, std::string>;

struct WritePoint {
  std::string ID;
  std::string CID;
  std::string Source = "device";
  // In the order stored; encoding sorts by key and keeps the last of equal keys.
  std::vector<std::pair<std::string, FieldValue>> Fields;
  int64_t UnixTime = 0;
  std::optional<std::map<std::string, std::string>> FieldTypes;
};

// The JSON body; fails with "<v> has no JSON number form" for a float that is
// not finite.
core::Result<std::string> Encode(const WritePoint& p);

}  // namespace entity
