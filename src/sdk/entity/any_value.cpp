/*
 * Appends a variant value to a string as JSON text. AppendJson picks a branch by the type held and
 * calls itself for the elements of lists and maps, so its recursion is as deep as the value is
 * nested. A float that is not finite has no JSON form and makes the whole call return false, with
 * the text written so far left in the output.
 */
#include "sdk/entity/any_value.h"

#include <algorithm>
#include <cmath>

#include "json/encode.h"

namespace entity {

namespace {

// Each three bytes form a 24-bit number, cut into four 6-bit indexes: 77, 97, 110 give 19, 22, 5,
// 46, written "TWFu". Empty input gives just the two quotes.
void AppendBase64(std::string& out, const Bytes& b) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  out.push_back('"');
  size_t i = 0;
  // Written as i + 2 < size because size() - 2 would wrap around for inputs shorter than two
  // bytes.
  for (; i + 2 < b.size(); i += 3) {
    const uint32_t n = (b[i] << 16) | (b[i + 1] << 8) | b[i + 2];
    out.push_back(kAlphabet[(n >> 18) & 63]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
    out.push_back(kAlphabet[(n >> 6) & 63]);
    out.push_back(kAlphabet[n & 63]);
  }
  // One byte left over fills two characters: 77 alone gives "TQ==".
  if (i + 1 == b.size()) {
    const uint32_t n = b[i] << 16;
    out.push_back(kAlphabet[(n >> 18) & 63]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
    out += "==";
  } else if (i + 2 == b.size()) {
    const uint32_t n = (b[i] << 16) | (b[i + 1] << 8);
    out.push_back(kAlphabet[(n >> 18) & 63]);
    out.push_back(kAlphabet[(n >> 12) & 63]);
    out.push_back(kAlphabet[(n >> 6) & 63]);
    out.push_back('=');
  }
  out.push_back('"');
}

}  // namespace

bool AppendJson(std::string& out, const AnyValue& value) {
  return std::visit(
      [&out](const auto& x) -> bool {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          out += "null";
        } else if constexpr (std::is_same_v<T, bool>) {
          out += x ? "true" : "false";
        } else if constexpr (std::is_same_v<T, float>) {
          if (!std::isfinite(x)) return false;
          json::AppendFloat32(out, x);
        } else if constexpr (std::is_same_v<T, double>) {
          if (!std::isfinite(x)) return false;
          json::AppendFloat64(out, x);
        } else if constexpr (std::is_integral_v<T>) {
          // bool counts as integral too, so its branch has to come earlier or true would print as
          // 1.
          out += std::to_string(x);
        } else if constexpr (std::is_same_v<T, std::string>) {
          json::AppendString(out, x);
        } else if constexpr (std::is_same_v<T, Bytes>) {
          AppendBase64(out, x);
        } else if constexpr (std::is_same_v<T, List>) {
          out.push_back('[');
          for (size_t i = 0; i < x.size(); ++i) {
            if (i > 0) out.push_back(',');
            if (!AppendJson(out, x[i])) return false;
          }
          out.push_back(']');
        } else {  // Map: members sorted by key, the last of equal keys wins
          std::vector<const std::pair<std::string, AnyValue>*> members;
          members.reserve(x.size());
          for (const auto& m : x) members.push_back(&m);
          // Stability keeps equal keys in their original order, so the last of a run is the
          // latest: b:1, a:2, b:3 sorts to a:2, b:1, b:3 and is written {"a":2,"b":3}.
          std::stable_sort(members.begin(), members.end(), [](auto* a, auto* b) { return a->first < b->first; });
          out.push_back('{');
          bool first = true;
          for (size_t i = 0; i < members.size(); ++i) {
            if (i + 1 < members.size() && members[i + 1]->first == members[i]->first) continue;
            // The index cannot decide the comma: after a skipped duplicate, the first member
            // written may have i above 0.
            if (!first) out.push_back(',');
            first = false;
            json::AppendString(out, members[i]->first);
            out.push_back(':');
            if (!AppendJson(out, members[i]->second)) return false;
          }
          out.push_back('}');
        }
        return true;
      },
      value.v);
}

}  // namespace entity
