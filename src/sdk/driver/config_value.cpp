/*
 * Converts a raw configuration value to the C++ type a record field needs, or to an error that
 * names the key. The integer conversions narrow in stages: ToInteger yields an __int128 wide
 * enough for signed and unsigned 64-bit values, ToInt64 and ToUint64 apply their own range, and
 * ToInt32 narrows the result of ToInt64. ToDuration takes numbers through ToInt64 as well. The
 * functions keep no state between calls, and kinds without a sensible conversion end in
 * Unconvertible.
 */
#include "sdk/driver/config_value.h"

#include <cstdlib>
#include <limits>
#include <string_view>

#include "core/assign_or_return.h"

namespace sdk {
namespace {

using Kind = RawValue::Kind;

}  // namespace

// The phrases are worded to follow "should be ..., not" in Unconvertible, as in "'port' should be
// an integer, not a list", so a new kind needs a phrase that reads well there.
const char* KindName(Kind k) {
  switch (k) {
    case Kind::kNull:
      return "nothing";
    case Kind::kText:
      return "a text";
    case Kind::kInt:
      return "an integer";
    case Kind::kFloat:
      return "a number";
    case Kind::kBool:
      return "true or false";
    case Kind::kList:
      return "a list";
    case Kind::kMap:
      return "a section";
  }
  // Reached only for a value outside the enumerators, since each of them returns above.
  return "";
}

namespace {

core::Status Unconvertible(const std::string& key, const char* want, Kind got) {
  return core::Errorf("'{}' should be {}, not {}", key, want, KindName(got));
}

// Parses an integer written in decimal, 0x hexadecimal, 0o/leading-0 octal or 0b binary.
bool ParseInteger(std::string_view s, __int128* out) {
  // The sign comes off before the base prefix is looked for, so "-0x10" gives -16. A second sign
  // is left in the digits and fails there.
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  // The size test demands a digit after the prefix. A bare "0x" drops to the leading-0 case, where
  // 'x' is no octal digit, and is refused.
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    s.remove_prefix(2);
  } else if (s.size() > 2 && s[0] == '0' && (s[1] == 'o' || s[1] == 'O')) {
    base = 8;
    s.remove_prefix(2);
  } else if (s.size() > 2 && s[0] == '0' && (s[1] == 'b' || s[1] == 'B')) {
    base = 2;
    s.remove_prefix(2);
  } else if (s.size() > 1 && s[0] == '0') {
    // "010" is 8 and "08" is refused. A lone "0" has size 1, stays in base 10 and gives 0.
    base = 8;
    s.remove_prefix(1);
  }
  if (s.empty()) return false;
  __int128 v = 0;
  for (char c : s) {
    int d = -1;
    if (c >= '0' && c <= '9') d = c - '0';
    if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    // Letters are mapped to 10 to 15 whatever the base, so this test is what refuses 'a' in a
    // decimal number or '2' in a binary one.
    if (d < 0 || d >= base) return false;
    v = v * base + d;
    // Checked after each digit so that v cannot overflow: it is at most 2^64 before the next
    // multiplication by up to 16, far below the limit of __int128. The bound is coarse, as 2^64
    // itself passes; callers apply the exact range.
    if (v > (static_cast<__int128>(1) << 64)) return false;
  }
  *out = neg ? -v : v;
  return true;
}

// `want` is the phrase the failure text uses for the expected type. The result may still lie
// outside the caller's type, so each caller must check its range before narrowing.
core::Result<__int128> ToInteger(const RawValue& v, const std::string& key, const char* want) {
  switch (v.kind) {
    case Kind::kNull:
      return static_cast<__int128>(0);
    case Kind::kBool:
      return static_cast<__int128>(v.text == "true" ? 1 : 0);
    case Kind::kFloat: {
      const double d = std::strtod(v.text.c_str(), nullptr);
      // The bounds lie slightly outside int64_t's minimum and uint64_t's maximum, leaving the
      // exact check to the caller. Written as a negated conjunction, the test also refuses NaN,
      // which would compare false either way.
      if (!(d > -9.3e18 && d < 1.85e19)) {
        return core::Errorf("'{}' should be {}: {} is out of range", key, want, v.text);
      }
      // The cast drops the fraction towards zero: 2.9 gives 2 and -2.9 gives -2.
      return static_cast<__int128>(d);
    }
    case Kind::kInt:
    case Kind::kText: {
      // An empty text counts as unset and gives 0; ParseInteger would refuse it.
      if (v.kind == Kind::kText && v.text.empty()) return static_cast<__int128>(0);
      __int128 n = 0;
      if (!ParseInteger(v.text, &n)) {
        return core::Errorf("'{}' should be {}: \"{}\" is not an integer", key, want, v.text);
      }
      return n;
    }
    default:
      return Unconvertible(key, want, v.kind);
  }
}

}  // namespace

core::Result<int64_t> ToInt64(const RawValue& v, const std::string& key) {
  ASSIGN_OR_RETURN(const auto n, ToInteger(v, key, "an integer"));
  if (n > std::numeric_limits<int64_t>::max() || n < std::numeric_limits<int64_t>::min()) {
    return core::Errorf("'{}' should be an integer: {} is out of range", key, v.text);
  }
  return static_cast<int64_t>(n);
}

core::Result<int32_t> ToInt32(const RawValue& v, const std::string& key) {
  ASSIGN_OR_RETURN(const int64_t n, ToInt64(v, key));
  if (n > std::numeric_limits<int32_t>::max() || n < std::numeric_limits<int32_t>::min()) {
    return core::Errorf("'{}' should be an integer from -2147483648 to 2147483647: {} is out of range", key, v.text);
  }
  return static_cast<int32_t>(n);
}

core::Result<uint64_t> ToUint64(const RawValue& v, const std::string& key, uint64_t max) {
  ASSIGN_OR_RETURN(const auto n, ToInteger(v, key, "a whole number"));
  if (n < 0) return core::Errorf("'{}' should be a whole number: {} is negative", key, static_cast<int64_t>(n));
  // Compared as __int128 because `max` may exceed int64_t. With max 65535, 65535 passes and 65536
  // is refused.
  if (n > static_cast<__int128>(max)) {
    return core::Errorf("'{}' should be a whole number up to {}: {} is too large", key, max, v.text);
  }
  return static_cast<uint64_t>(n);
}

core::Result<std::string> ToText(const RawValue& v, const std::string& key) {
  switch (v.kind) {
    case Kind::kNull:
      return std::string();
    case Kind::kBool:
      // A boolean becomes "1" or "0", not its own spelling, which matches the 1 and 0 that
      // ToInteger gives. Numbers below keep the text they were written with.
      return std::string(v.text == "true" ? "1" : "0");
    case Kind::kText:
    case Kind::kInt:
    case Kind::kFloat:
      return v.text;
    default:
      return Unconvertible(key, "a text", v.kind);
  }
}

core::Result<bool> ToBool(const RawValue& v, const std::string& key) {
  switch (v.kind) {
    case Kind::kNull:
      return false;
    case Kind::kBool:
      return v.text == "true";
    case Kind::kInt:
    case Kind::kFloat:
      // Any nonzero number is true, so 0.5 gives true although ToInteger would cut it to 0.
      return std::strtod(v.text.c_str(), nullptr) != 0;
    case Kind::kText: {
      // Texts must match one of these spellings exactly; "yes", "tRUE" or "2" fail, even though
      // the integer 2 is true.
      static const char* const kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
      static const char* const kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
      if (v.text.empty()) return false;
      for (const char* t : kTrue) {
        if (v.text == t) return true;
      }
      for (const char* f : kFalse) {
        if (v.text == f) return false;
      }
      return core::Errorf("'{}' should be true or false: \"{}\" is neither", key, v.text);
    }
    default:
      return Unconvertible(key, "true or false", v.kind);
  }
}

core::Result<core::Duration> ToDuration(const RawValue& v, const std::string& key) {
  switch (v.kind) {
    case Kind::kNull:
      return core::Duration(0);
    case Kind::kInt:
    case Kind::kFloat: {
      // The count is in nanoseconds, so 1500000000 is 1.5 seconds. A fractional number loses its
      // fraction in ToInteger.
      ASSIGN_OR_RETURN(const int64_t n, ToInt64(v, key));
      return core::Duration(n);
    }
    case Kind::kText: {
      auto d = core::ParseDuration(v.text);
      if (!d.ok()) return core::Errorf("'{}' should be a duration: {}", key, d.status().message());
      return *d;
    }
    default:
      return Unconvertible(key, "a duration", v.kind);
  }
}

core::Result<std::vector<std::string>> ToList(const RawValue& v, const std::string& key) {
  switch (v.kind) {
    case Kind::kNull:
      return std::vector<std::string>{};
    case Kind::kList:
      return v.list;
    case Kind::kText: {
      std::vector<std::string> out;
      // Without this test the loop would turn an empty text into a list holding one empty item.
      if (v.text.empty()) return out;
      std::string_view s = v.text;
      for (;;) {
        const size_t at = s.find(',');
        // With no comma left, `at` is npos and substr takes the whole rest, so the last item is
        // stored before the loop ends. Nothing is trimmed or dropped: "a,,b" gives "a", "" and
        // "b", and "a," gives "a" and "".
        out.emplace_back(s.substr(0, at));
        if (at == std::string_view::npos) break;
        s.remove_prefix(at + 1);
      }
      return out;
    }
    case Kind::kInt:
    case Kind::kFloat:
    case Kind::kBool:
      // A single scalar becomes a list of one, in its stored text; a boolean stays "true" or
      // "false" here, unlike in ToText.
      return std::vector<std::string>{v.text};
    default:
      return Unconvertible(key, "a list of texts", v.kind);
  }
}

}  // namespace sdk
