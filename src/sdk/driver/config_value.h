// One raw configuration value (from a flag, the environment, the file or a
// built-in default) and its conversion to the type of a record field, with
// the weak typing of configuration files: numbers from text, text from
// numbers, lists from comma-separated text.
//
// Thread-safety: values and functions only; no shared state.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/duration.h"
#include "core/status.h"

namespace sdk {

struct RawValue {
  enum class Kind { kNull, kText, kInt, kFloat, kBool, kList, kMap };
  Kind kind = Kind::kNull;
  std::string text;               // scalars
  std::vector<std::string> list;  // kList

  static RawValue Text(std::string s) { return {Kind::kText, std::move(s), {}}; }
  static RawValue Int(int64_t v) { return {Kind::kInt, std::to_string(v), {}}; }
  static RawValue Bool(bool v) { return {Kind::kBool, v ? "true" : "false", {}}; }
  static RawValue List(std::vector<std::string> items) { return {Kind::kList, "", std::move(items)}; }
};

// "an integer", "a list", ...: the kind as the failure texts name it.
const char* KindName(RawValue::Kind k);

// Each conversion fails with a text naming `key` and what was wrong. A
// missing value (kNull) converts to the type's zero.
core::Result<int64_t> ToInt64(const RawValue& v, const std::string& key);
// A whole number from 0 to `max`.
core::Result<uint64_t> ToUint64(const RawValue& v, const std::string& key, uint64_t max);
core::Result<int32_t> ToInt32(const RawValue& v, const std::string& key);
core::Result<std::string> ToText(const RawValue& v, const std::string& key);
core::Result<bool> ToBool(const RawValue& v, const std::string& key);
// A duration text ("1m30s"), or a number of nanoseconds.
core::Result<core::Duration> ToDuration(const RawValue& v, const std::string& key);
core::Result<std::vector<std::string>> ToList(const RawValue& v, const std::string& key);

}  // namespace sdk
