// A loosely typed value: what a script or a driver hands over as a tag value.
// Holds null, booleans, signed and unsigned integers of each width, 32- and
// 64-bit floats, text, byte arrays, lists and maps (members in insertion
// order). Null stands for "absent".
//
// Thread-safety: a value type.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace entity {

struct AnyValue;
using Bytes = std::vector<uint8_t>;
using List = std::vector<AnyValue>;
using Map = std::vector<std::pair<std::string, AnyValue>>;

struct AnyValue {
  using Storage = std::variant<std::monostate, bool, int8_t, int16_t, int32_t, int64_t, uint8_t, uint16_t, uint32_t,
                               uint64_t, float, double, std::string, Bytes, List, Map>;
  Storage v;

  AnyValue() = default;
  template <class T, class = std::enable_if_t<std::is_constructible_v<Storage, T&&> &&
                                              !std::is_same_v<std::decay_t<T>, AnyValue>>>
  AnyValue(T&& x) : v(std::forward<T>(x)) {}      // NOLINT: implicit, like the scripts' values
  AnyValue(const char* s) : v(std::string(s)) {}  // NOLINT

  bool is_null() const { return std::holds_alternative<std::monostate>(v); }
  bool is_integer() const { return v.index() >= 2 && v.index() <= 9; }
  bool is_float() const { return v.index() == 10 || v.index() == 11; }
  bool is_number() const { return is_integer() || is_float(); }
  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&v);
  }
};

// JSON text of the value: maps with members sorted by key, byte arrays as
// base64 text, floats in their shortest form. Fails (false) for NaN and infinities.
bool AppendJson(std::string& out, const AnyValue& v);

}  // namespace entity
