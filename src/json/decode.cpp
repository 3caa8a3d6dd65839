/*
 * Reads single members of a JSON object into typed C++ variables, with names matched exactly or
 * else by ASCII case folding. The readers share one contract: a missing member returns OK and
 * leaves the output as it was, and a value of the wrong type returns a TypeError, also without
 * touching the output. They differ on null: those built on Present treat it as missing, while
 * ReadFloat and ReadInt32 use Member directly and reset their optional.
 */
#include "json/decode.h"

#include <cmath>
#include <limits>

namespace json {
namespace {

const char* KindName(const nlohmann::json& v) {
  if (v.is_string()) return "string";
  if (v.is_number()) return "number";
  if (v.is_boolean()) return "boolean";
  if (v.is_array()) return "array";
  if (v.is_object()) return "object";
  return "null";
}

const nlohmann::json* Present(const nlohmann::json& obj, std::string_view name) {
  const nlohmann::json* m = Member(obj, name);
  return (m == nullptr || m->is_null()) ? nullptr : m;
}

}  // namespace

// The result points into obj, so it is valid only while obj lives and is not modified.
const nlohmann::json* Member(const nlohmann::json& obj, std::string_view name) {
  if (!obj.is_object()) return nullptr;
  // An exact match wins over a folded one: in {"ID":1,"id":2} the name "id" finds 2, although "ID"
  // comes first in the loop below.
  if (auto it = obj.find(name); it != obj.end()) return &*it;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (EqualFold(it.key(), name)) return &it.value();
  }
  return nullptr;
}

core::Status TypeError(const nlohmann::json& v, std::string_view where, std::string_view expected) {
  std::string kind = KindName(v);
  // Numbers are shown with their value, since the kind alone would not explain a range error: "n:
  // expected a 64-bit integer, found number 1.5".
  if (v.is_number()) kind += " " + v.dump();
  if (where.empty()) return core::Errorf("expected {}, found {}", expected, kind);
  return core::Errorf("{}: expected {}, found {}", where, expected, kind);
}

core::Status ReadText(const nlohmann::json& obj, std::string_view name, std::string_view where, std::string* out) {
  const nlohmann::json* m = Present(obj, name);
  if (m == nullptr) return core::Status::Ok();
  if (!m->is_string()) return TypeError(*m, where, "a string");
  *out = m->get<std::string>();
  return core::Status::Ok();
}

core::Status ReadBool(const nlohmann::json& obj, std::string_view name, std::string_view where, bool* out) {
  const nlohmann::json* m = Present(obj, name);
  if (m == nullptr) return core::Status::Ok();
  if (!m->is_boolean()) return TypeError(*m, where, "a boolean");
  *out = m->get<bool>();
  return core::Status::Ok();
}

core::Status ReadInt64(const nlohmann::json& obj, std::string_view name, std::string_view where, int64_t* out) {
  const nlohmann::json* m = Present(obj, name);
  if (m == nullptr) return core::Status::Ok();
  // is_number_integer also holds for unsigned values, so those above INT64_MAX must be refused
  // before get<int64_t> would wrap them; 9223372036854775808 would turn negative. A number written
  // as 1.0 is stored as a float and is refused too.
  if (m->is_number_integer() && !(m->is_number_unsigned() && m->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX))) {
    *out = m->get<int64_t>();
    return core::Status::Ok();
  }
  return TypeError(*m, where, "a 64-bit integer");
}

core::Status ReadFloat(const nlohmann::json& obj, std::string_view name, std::string_view where,
                       std::optional<double>* out) {
  const nlohmann::json* m = Member(obj, name);
  if (m == nullptr) return core::Status::Ok();
  // Null clears the optional, which lets a caller tell an explicit null from a missing member that
  // keeps its earlier value.
  if (m->is_null()) {
    out->reset();
    return core::Status::Ok();
  }
  // Integers pass as well: 3 is read as 3.0.
  if (!m->is_number()) return TypeError(*m, where, "a number");
  *out = m->get<double>();
  return core::Status::Ok();
}

core::Status ReadInt32(const nlohmann::json& obj, std::string_view name, std::string_view where,
                       std::optional<int32_t>* out) {
  const nlohmann::json* m = Member(obj, name);
  if (m == nullptr) return core::Status::Ok();
  if (m->is_null()) {
    out->reset();
    return core::Status::Ok();
  }
  if (m->is_number_integer()) {
    // The sign picks the comparison. A negative value is checked as int64_t against the lower
    // bound, since as uint64_t -5 would look huge; any other is checked as uint64_t, so 4294967297
    // is refused instead of being cut down to 1.
    const bool neg = m->is_number_integer() && !m->is_number_unsigned() && m->get<int64_t>() < 0;
    if (neg ? m->get<int64_t>() >= std::numeric_limits<int32_t>::min()
            : m->get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) {
      *out = static_cast<int32_t>(m->get<int64_t>());
      return core::Status::Ok();
    }
  }
  return TypeError(*m, where, "a 32-bit integer");
}

core::Status ReadTextList(const nlohmann::json& obj, std::string_view name, std::string_view where,
                          std::vector<std::string>* out) {
  const nlohmann::json* m = Present(obj, name);
  if (m == nullptr) return core::Status::Ok();
  if (!m->is_array()) return TypeError(*m, where, "an array of strings");
  // Items are gathered locally, so a bad element halfway through leaves *out unchanged.
  std::vector<std::string> items;
  for (const auto& item : *m) {
    // A null element keeps its place as an empty string: ["a",null] gives "a" and "".
    if (item.is_null()) {
      items.emplace_back();
      continue;
    }
    if (!item.is_string()) return TypeError(item, where, "a string");
    items.push_back(item.get<std::string>());
  }
  *out = std::move(items);
  return core::Status::Ok();
}

// Folds only A-Z, byte by byte, so "ID" equals "id" but non-ASCII letters must match exactly; this
// is also why different byte lengths can be rejected at once.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace json
