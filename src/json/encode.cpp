#include "json/encode.h"

#include <charconv>
#include <cmath>

#include "core/text.h"

namespace json {
namespace {

template <class F>
void AppendFloat(std::string& out, F v, F low, F high) {
  char buf[64];
  const F a = std::fabs(v);
  const bool exp_form = a != 0 && (a < low || a >= high);
  auto r = exp_form ? std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific)
                    : std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  size_t n = static_cast<size_t>(r.ptr - buf);
  // "e-07" becomes "e-7"; "e+21" stays.
  if (exp_form && n >= 4 && buf[n - 4] == 'e' && buf[n - 3] == '-' && buf[n - 2] == '0') {
    buf[n - 2] = buf[n - 1];
    --n;
  }
  out.append(buf, n);
}

}  // namespace

void AppendString(std::string& out, std::string_view s) { core::AppendJsonString(out, s, true); }

void AppendFloat64(std::string& out, double v) { AppendFloat<double>(out, v, 1e-6, 1e21); }

void AppendFloat32(std::string& out, float v) { AppendFloat<float>(out, v, 1e-6f, 1e21f); }

}  // namespace json
