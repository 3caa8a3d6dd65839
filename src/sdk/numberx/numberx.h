// Value typing: turns a loosely typed value into one of the four field types
// (text, boolean, integer, float), or with no field type asked for, numbers
// and booleans into 64-bit floats and texts into texts.
//
// Thread-safety: pure functions.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "core/status.h"
#include "sdk/entity/any_value.h"

namespace numberx {

// A field type name: "string", "boolean", "integer" or "float".
struct FieldType {
  std::string name;
  // The name for the four known types, "UNKNOWN" for anything else.
  std::string String() const;
};

// The typed result: text, integer or float.
using Typed = std::variant<std::string, int64_t, double>;

core::Result<Typed> GetValueByType(const std::string& valueType, const entity::AnyValue& v);
core::Result<std::string> GetString(const entity::AnyValue& v);
core::Result<double> GetFloat(const entity::AnyValue& v);
core::Result<int64_t> GetInt(const entity::AnyValue& v);
core::Result<int64_t> GetBool(const entity::AnyValue& v);

// Shortest round-trip text of a float in plain positional notation.
std::string FormatFloat64(double v);
std::string FormatFloat32(float v);

}  // namespace numberx
