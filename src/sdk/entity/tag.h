// Tag (data point) definitions: identifier, display name, linear scaling,
// rounding, multiplier and the valid-range rule.
//
// Thread-safety: plain records.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/status.h"

namespace entity {

struct TagValue {
  std::optional<double> MinValue;
  std::optional<double> MaxValue;
  std::optional<double> MinRaw;
  std::optional<double> MaxRaw;
};

// Keyword types of the range rule; any other word behaves as "anything else".
using RangeMethod = std::string;    // "valid", "invalid"
using Active = std::string;         // "fixed", "latest", "discard", "boundary"
using InvalidAction = std::string;  // "save"
using ConditionMode = std::string;  // "number", "delta", "rate"
using Condition = std::string;      // "range", "greater", "less"

struct RangeCondition {
  ConditionMode Mode;
  entity::Condition Condition;
  std::optional<double> MinValue;
  std::optional<double> MaxValue;
  std::optional<double> Value;
  bool DefaultCondition = false;
  std::string InvalidType;
};

struct Range {
  RangeMethod Method;
  std::optional<double> MinValue;
  std::optional<double> MaxValue;
  std::optional<std::vector<RangeCondition>> Conditions;  // nullopt: absent (null)
  entity::Active Active;
  std::optional<double> FixedValue;
  entity::InvalidAction InvalidAction;
};

struct Tag {
  std::string ID;
  std::string Name;
  std::optional<entity::TagValue> TagValue;
  std::optional<int32_t> Fixed;
  std::optional<double> Mod;
  std::optional<entity::Range> Range;
};

// Whether two tags are the same record: equal texts, flags and conditions,
// and every bound present in both with the same bits (0 and -0 differ, as
// they publish differently). Records for which this holds may be shared.
bool SameTag(const Tag& a, const Tag& b);
// A hash consistent with SameTag.
size_t HashTag(const Tag& t);

// Decodes a tag object; `where` prefixes field names in errors (e.g. "Tag").
core::Status DecodeTag(const nlohmann::json& j, const std::string& where, Tag* out);
// Appends the tag's members (without braces): "id":..,"name":..,"tagValue":..,...
// Fails for a bound that is not finite.
bool AppendTagMembers(std::string& out, const Tag& t);

}  // namespace entity
