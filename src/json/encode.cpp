/*
 * Appends numbers, strings and whole JSON trees as text to a caller's buffer. Floats go through
 * Layout, which takes the shortest digits and places the decimal point or exponent; AppendFloat
 * picks the form by magnitude, while the fixed variants force the positional one. AppendValue
 * walks a tree recursively. Nothing is rolled back on failure, so the buffer then keeps the text
 * written so far.
 */
#include "json/encode.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>

#include "core/shortest.h"
#include "core/text.h"

namespace json {
namespace {

// Lays out the shortest digits of `v` (finite) positionally, or in exponent
// form "d.ddde±X" (at least one exponent digit).
template <class F>
void Layout(std::string& out, F v, bool exp_form) {
  // Negative zero equals 0 and is not less than 0, so the sign test below would miss it; signbit
  // catches it here.
  if (v == 0) {
    out += std::signbit(v) ? "-0" : "0";
    return;
  }
  if (v < 0) {
    out.push_back('-');
    v = -v;
  }
  const core::ShortestDecimal d = core::ShortestOf(v);
  char digits[24];
  const auto r = std::to_chars(digits, digits + sizeof digits, d.digits);
  const int n = static_cast<int>(r.ptr - digits);
  if (exp_form) {
    out.push_back(digits[0]);
    if (n > 1) {
      out.push_back('.');
      out.append(digits + 1, static_cast<size_t>(n - 1));
    }
    // Moving the point behind the first digit adds n - 1 to the exponent: digits 125 with exponent
    // -9 give e = -7, written 1.25e-7.
    const int e = d.exponent + n - 1;
    out.push_back('e');
    out.push_back(e < 0 ? '-' : '+');
    out += std::to_string(e < 0 ? -e : e);
    return;
  }
  // Digits 125 give 1.25 for exponent -2 (point 1), 0.00125 for -5 (point -2, so two zeros after
  // the point) and 12500 for 2 (point 5, so two zeros appended).
  const int point = n + d.exponent;  // digits before the decimal point
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-point), '0');
    out.append(digits, static_cast<size_t>(n));
  } else if (point >= n) {
    out.append(digits, static_cast<size_t>(n));
    out.append(static_cast<size_t>(point - n), '0');
  } else {
    out.append(digits, static_cast<size_t>(point));
    out.push_back('.');
    out.append(digits + point, static_cast<size_t>(n - point));
  }
}

// The bounds have the value's own type because 1e-6f is slightly less than the double 1e-6:
// compared with the latter, it would go to exponent form.
template <class F>
void AppendFloat(std::string& out, F v, F low, F high) {
  const F a = std::fabs(v);
  Layout(out, v, a != 0 && (a < low || a >= high));
}

}  // namespace

void AppendString(std::string& out, std::string_view s) { core::AppendJsonString(out, s, true); }

void AppendFloat64(std::string& out, double v) { AppendFloat<double>(out, v, 1e-6, 1e21); }

void AppendFloat32(std::string& out, float v) { AppendFloat<float>(out, v, 1e-6f, 1e21f); }

void AppendShortestFixed(std::string& out, double v) { Layout(out, v, false); }
void AppendShortestFixed32(std::string& out, float v) { Layout(out, v, false); }

bool AppendValue(std::string& out, const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      out += "null";
      return true;
    case nlohmann::json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return true;
    case nlohmann::json::value_t::number_integer:
      out += std::to_string(v.get<int64_t>());
      return true;
    // Read apart from signed numbers, since values above the int64_t maximum would not fit there.
    case nlohmann::json::value_t::number_unsigned:
      out += std::to_string(v.get<uint64_t>());
      return true;
    case nlohmann::json::value_t::number_float: {
      const double d = v.get<double>();
      if (!std::isfinite(d)) return false;
      AppendFloat64(out, d);
      return true;
    }
    case nlohmann::json::value_t::string:
      AppendString(out, v.get_ref<const std::string&>());
      return true;
    case nlohmann::json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& e : v) {
        if (!first) out.push_back(',');
        first = false;
        if (!AppendValue(out, e)) return false;
      }
      out.push_back(']');
      return true;
    }
    case nlohmann::json::value_t::object: {
      out.push_back('{');
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {  // std::map order: sorted by key
        if (!first) out.push_back(',');
        first = false;
        AppendString(out, it.key());
        out.push_back(':');
        if (!AppendValue(out, it.value())) return false;
      }
      out.push_back('}');
      return true;
    }
    case nlohmann::json::value_t::binary:
      out += "null";
      return true;
  }
  return true;
}

}  // namespace json
