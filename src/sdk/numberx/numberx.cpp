/*
 * Converts a value held in a variant to text, float, integer or boolean by visiting the type it
 * actually holds. Each getter picks its branch at compile time, and types it has no rule for end
 * in an error. Texts are parsed strictly: the whole text has to be a number, so "12 " and "12abc"
 * are refused. GetValueByType chooses the getter from a type name and wraps its result, passing
 * errors through as they are. Nothing is shared between calls.
 */
#include "sdk/numberx/numberx.h"

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "core/assign_or_return.h"
#include "core/reading.h"
#include "json/encode.h"

namespace numberx {
namespace {

using entity::AnyValue;

// A 64-bit float written in decimal or hexadecimal, or "inf", "infinity" or
// "nan" in any letter case, with an optional sign; no white space.
core::Result<double> ReadFloatText(const std::string& s) {
  auto syntax = [&] { return core::NotANumber(s); };
  // strtod skips leading white space by itself, so " 1" would pass unless it is refused here; the
  // empty text is refused here too.
  if (s.empty() || std::isspace(static_cast<unsigned char>(s[0]))) return syntax();
  for (char c : s) {
    if (c == '_' || c == '\0') return syntax();  // digit separators need a base prefix: not here
  }
  // strtod reports overflow only through errno and never resets it, so a value left by an earlier
  // call has to be cleared first.
  errno = 0;
  char* end = nullptr;
  const double v = std::strtod(s.c_str(), &end);
  // Trailing characters leave `end` short of the full length: "1.5x" stops at the x, and "0x"
  // stops after the 0.
  if (end != s.c_str() + s.size()) return syntax();
  // strtod also takes "nan(...)" forms and a "0x" prefix without digits: reject the former.
  if (s.find('(') != std::string::npos) return syntax();
  // ERANGE is also set on underflow, so the infinity test is what singles out overflow: "1e999" is
  // an error, while the text "inf" leaves errno at zero and passes.
  if (errno == ERANGE && std::isinf(v)) {
    return core::NumberOutOfRange(s);
  }
  return v;  // underflow gives the nearest value (zero or subnormal)
}

std::string Plain(double v) {
  std::string out;
  json::AppendShortestFixed(out, v);
  return out;
}
std::string Plain(float v) {
  std::string out;
  json::AppendShortestFixed32(out, v);
  return out;
}

}  // namespace

std::string FieldType::String() const {
  if (name == "string" || name == "boolean" || name == "integer" || name == "float") return name;
  return "UNKNOWN";
}

std::string FormatFloat64(double v) { return Plain(v); }
std::string FormatFloat32(float v) { return Plain(v); }

core::Result<std::string> GetString(const AnyValue& v) {
  return std::visit(
      [](const auto& x) -> core::Result<std::string> {
        using T = std::decay_t<decltype(x)>;
        // The bool test has to come before the integral one, since bool is an integral type in
        // C++; the other getters keep the same order.
        if constexpr (std::is_same_v<T, std::string>) {
          return x;
        } else if constexpr (std::is_same_v<T, bool>) {
          return std::string(x ? "1" : "0");
        } else if constexpr (std::is_same_v<T, float> || std::is_same_v<T, double>) {
          return Plain(x);
        } else if constexpr (std::is_integral_v<T>) {
          return std::to_string(x);
        } else {
          return core::Error("不能转字符串,数据类型未知或错误");
        }
      },
      v.v);
}

core::Result<double> GetFloat(const AnyValue& v) {
  return std::visit(
      [](const auto& x) -> core::Result<double> {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string>) {
          auto f = ReadFloatText(x);
          if (!f.ok()) return core::Errorf("转换值 {} 到 {} 错误,{}", x, "float", f.status().message());
          return *f;
        } else if constexpr (std::is_same_v<T, bool>) {
          return x ? 1.0 : 0.0;
        } else if constexpr (std::is_arithmetic_v<T>) {
          // Above 2^53 not every integer has a double of its own: 9007199254740993 becomes
          // 9007199254740992.
          return static_cast<double>(x);  // an integer becomes the nearest float (round to nearest even)
        } else {
          return core::Error("不能转浮点数,数据类型未知或错误");
        }
      },
      v.v);
}

core::Result<int64_t> GetInt(const AnyValue& v) {
  return std::visit(
      [](const auto& x) -> core::Result<int64_t> {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string>) {
          std::string_view s = x;
          // from_chars takes a minus but no plus, so one leading plus is removed by hand. Without
          // the double_sign test "+-5" would then be read as -5.
          const bool plus = !s.empty() && s[0] == '+';
          if (plus) s.remove_prefix(1);
          int64_t n = 0;
          auto r = std::from_chars(s.data(), s.data() + s.size(), n);
          const bool double_sign = plus && !s.empty() && s[0] == '-';
          // This test comes before the range test because from_chars moves past all the digits
          // even when they overflow. "99999999999999999999x" is therefore reported as not an
          // integer, and only a clean run of digits as out of range.
          if (s.empty() || double_sign || r.ec == std::errc::invalid_argument || r.ptr != s.data() + s.size()) {
            return core::Errorf("转换值 {} 到 {} 错误,{}", x, "integer", core::NotAnInteger(x).message());
          }
          if (r.ec == std::errc::result_out_of_range) {
            return core::Errorf("转换值 {} 到 {} 错误,{}", x, "integer", core::IntegerOutOfRange(x).message());
          }
          return n;
        } else if constexpr (std::is_same_v<T, bool>) {
          return int64_t{x ? 1 : 0};
        } else if constexpr (std::is_same_v<T, float> || std::is_same_v<T, double>) {
          // Truncated toward zero; NaN and out-of-range values (no fixed
          // result) saturate instead of being undefined.
          if (std::isnan(x)) return int64_t{0};
          // The literal rounds to 2^63 as a double, which int64 cannot hold, so the comparison
          // includes equality. The next double below it, 2^63 - 1024, still fits the cast.
          if (x >= 9223372036854775807.0) return std::numeric_limits<int64_t>::max();
          if (x <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
          return static_cast<int64_t>(x);
        } else if constexpr (std::is_integral_v<T>) {
          return static_cast<int64_t>(x);  // unsigned: its 64-bit pattern
        } else {
          return core::Error("不能转整型,数据类型未知或错误");
        }
      },
      v.v);
}

core::Result<int64_t> GetBool(const AnyValue& v) {
  return std::visit(
      [](const auto& x) -> core::Result<int64_t> {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string>) {
          // Only these exact lower-case words are known; other texts have to read as a number, so
          // "0.0" gives 0, "2" gives 1, and "TRUE" or an empty text is an error.
          if (x == "true") return int64_t{1};
          if (x == "false") return int64_t{0};
          auto f = ReadFloatText(x);
          if (!f.ok()) {
            return core::Errorf("转换值 {} 解析浮点到 {} 错误,{}", x, "boolean", f.status().message());
          }
          return int64_t{*f == 0 ? 0 : 1};
        } else if constexpr (std::is_same_v<T, bool>) {
          return int64_t{x ? 1 : 0};
        } else if constexpr (std::is_same_v<T, float> || std::is_same_v<T, double>) {
          return int64_t{x == 0 ? 0 : 1};  // NaN is not zero
        } else if constexpr (std::is_integral_v<T>) {
          return int64_t{x != 0 ? 1 : 0};
        } else {
          return core::Error("不能转布尔类型,数据类型未知或错误");
        }
      },
      v.v);
}

core::Result<Typed> GetValueByType(const std::string& valueType, const AnyValue& v) {
  // Typed takes the alternative that matches the getter's own result type, so "boolean" yields an
  // int64_t of 0 or 1, not a bool.
  auto lift = [](auto r) -> core::Result<Typed> {
    ASSIGN_OR_RETURN(auto x, std::move(r));
    return Typed(std::move(x));
  };
  if (valueType == "string") return lift(GetString(v));
  if (valueType == "boolean") return lift(GetBool(v));
  if (valueType == "integer") return lift(GetInt(v));
  if (valueType == "float") return lift(GetFloat(v));
  // From here on `valueType` is none of the four names. A text is tested first and kept as it is,
  // so "12" stays text, while the integer 12 becomes 12.0 and true becomes 1.0.
  if (const auto* s = v.get_if<std::string>()) return Typed(*s);
  if (v.is_number() || v.get_if<bool>() != nullptr) return lift(GetFloat(v));
  return core::Error(
      "数据类型非int, int8, int16, int32, int64, uint, uint8, uint16, uint32, uint64, float32, "
      "float64, string, bool");
}

}  // namespace numberx
