// Reading JSON documents into our records: members match their field names
// exactly or else without regard to ASCII letter case; unknown members are
// ignored; null leaves a field at its zero value (absent for optional ones);
// a member of the wrong JSON type fails the whole decode with
// "<Record>.<path>: expected <what>, found <kind>" (e.g. "DriverInstance.tables:
// expected an array, found number 5"; kinds are JSON's own type names).
//
// Thread-safety: stateless.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/status.h"

namespace json {

// The member named `name` of an object: exact match first, then any letter case.
const nlohmann::json* Member(const nlohmann::json& obj, std::string_view name);

// Member names are matched this way: equal but for ASCII letter case.
bool EqualFold(std::string_view a, std::string_view b);

// The error for `v` not fitting a field; `expected` says what fits, with
// its article ("an array", "a 32-bit integer"). An empty `where` is left out.
core::Status TypeError(const nlohmann::json& v, std::string_view where, std::string_view expected);

// Typed reads of one member of `obj` (`where` names it for errors). A missing
// or null member leaves `out` unchanged.
core::Status ReadText(const nlohmann::json& obj, std::string_view name, std::string_view where, std::string* out);
core::Status ReadBool(const nlohmann::json& obj, std::string_view name, std::string_view where, bool* out);
core::Status ReadInt64(const nlohmann::json& obj, std::string_view name, std::string_view where, int64_t* out);
core::Status ReadFloat(const nlohmann::json& obj, std::string_view name, std::string_view where,
                       std::optional<double>* out);
core::Status ReadInt32(const nlohmann::json& obj, std::string_view name, std::string_view where,
                       std::optional<int32_t>* out);
core::Status ReadTextList(const nlohmann::json& obj, std::string_view name, std::string_view where,
                          std::vector<std::string>* out);

}  // namespace json
