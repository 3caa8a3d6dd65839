/*
 * Converts between text and a signed 64-bit count of nanoseconds. Parsing takes off the sign,
 * reads plain digits as nanoseconds or else sums number-and-unit pairs, and applies the sign last.
 * Both directions work on an unsigned magnitude, since that of the most negative count, 2^63, does
 * not fit the signed type.
 */
#include "core/duration.h"

#include <cstdint>
#include <limits>

namespace core {
namespace {

Status Invalid(std::string_view text) { return Errorf("\"{}\" is not a duration such as 10s, 1m30s or 300ms", text); }

// Unit multipliers in nanoseconds; the longest names first so "ms" wins over "m".
struct Unit {
  std::string_view name;
  uint64_t ns;
};
constexpr Unit kUnits[] = {
    {"ns", 1},           {"us", 1000},         {"\xC2\xB5s", 1000},  // U+00B5 micro sign
    {"\xCE\xBCs", 1000},                                             // U+03BC Greek mu
    {"ms", 1000000},     {"s", 1000000000ull}, {"m", 60ull * 1000000000ull}, {"h", 3600ull * 1000000000ull},
};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

Result<Duration> ParseDuration(std::string_view text) {
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Catches a lone sign too; the digit test below would accept no characters at all and yield
  // zero.
  if (s.empty()) return Invalid(text);

  // A bare integer is a count of nanoseconds.
  bool all_digits = true;
  for (char c : s) all_digits = all_digits && IsDigit(c);
  if (all_digits) {
    uint64_t v = 0;
    for (char c : s) {
      // Tested before multiplying, since unsigned arithmetic would wrap without a sign of it.
      if (v > (std::numeric_limits<uint64_t>::max() - (c - '0')) / 10) return Invalid(text);
      v = v * 10 + static_cast<uint64_t>(c - '0');
    }
    // The negative side reaches one further: 2^63 passes with a minus and is refused without.
    if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()) + (neg ? 1 : 0)) {
      return Invalid(text);
    }
    return Duration(neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v));
  }

  // The largest magnitude, reached only by negative values; the positive limit, one lower, is
  // checked after the loop.
  constexpr uint64_t kMax = static_cast<uint64_t>(1) << 63;
  uint64_t total = 0;
  while (!s.empty()) {
    uint64_t whole = 0;
    size_t i = 0;
    bool overflow = false;
    for (; i < s.size() && IsDigit(s[i]); ++i) {
      // After an overflow the remaining digits are still consumed, and the number is refused
      // below. Otherwise `whole` is at most kMax / 10, so the next step cannot wrap.
      if (overflow || whole > kMax / 10) {
        overflow = true;
        continue;
      }
      whole = whole * 10 + static_cast<uint64_t>(s[i] - '0');
      overflow = whole > kMax;
    }
    const bool had_whole = i > 0;
    uint64_t frac = 0;
    double scale = 1;
    bool had_frac = false;
    if (i < s.size() && s[i] == '.') {
      ++i;
      for (; i < s.size() && IsDigit(s[i]); ++i) {
        had_frac = true;
        if (frac < kMax / 10) {  // digits beyond this precision are dropped
          frac = frac * 10 + static_cast<uint64_t>(s[i] - '0');
          scale *= 10;
        }
      }
    }
    // Digits on one side of the point are enough: "1.s" and ".5s" pass, ".s" does not.
    if ((!had_whole && !had_frac) || overflow) return Invalid(text);
    s.remove_prefix(i);

    // The unit runs to the next digit or point and must match a name whole: "1m30s" gives "m",
    // then "s".
    size_t ulen = 0;
    while (ulen < s.size() && s[ulen] != '.' && !IsDigit(s[ulen])) ++ulen;
    if (ulen == 0) return Errorf("\"{}\" lacks a unit (ns, us, ms, s, m or h)", text);
    const std::string_view uname = s.substr(0, ulen);
    const Unit* unit = nullptr;
    for (const Unit& u : kUnits) {
      if (u.name == uname) unit = &u;
    }
    if (unit == nullptr) return Errorf("\"{}\" has an unknown unit \"{}\" (ns, us, ms, s, m or h)", text, uname);
    s.remove_prefix(ulen);

    if (whole > kMax / unit->ns) return Invalid(text);
    uint64_t v = whole * unit->ns;
    if (frac > 0) {
      // For "1.5h", frac is 5 and scale 10, adding 5 * 360000000000 ns, half an hour. Parts of a
      // nanosecond are cut off.
      v += static_cast<uint64_t>(static_cast<double>(frac) * (static_cast<double>(unit->ns) / scale));
      if (v > kMax) return Invalid(text);
    }
    total += v;
    if (total > kMax) return Invalid(text);
  }
  if (!neg && total > kMax - 1) return Invalid(text);
  return Duration(neg ? static_cast<int64_t>(0 - total) : static_cast<int64_t>(total));
}

namespace {
// Writes v/10^prec with the trailing zeros of the fraction removed.
std::string Fraction(uint64_t v, int prec) {
  // Digits come off from the right: 1050 with prec 3 drops the last 0, keeps "05" and gives
  // "1.05".
  std::string digits;
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    const char d = static_cast<char>('0' + v % 10);
    print = print || d != '0';
    if (print) digits.insert(digits.begin(), d);
    v /= 10;
  }
  std::string out = std::to_string(v);
  if (!digits.empty()) out += "." + digits;
  return out;
}
}  // namespace

std::string FormatDuration(Duration d) {
  const int64_t n = d.count();
  if (n == 0) return "0s";
  const bool neg = n < 0;
  // Negated as unsigned, because negating the most negative int64_t would overflow.
  uint64_t u = neg ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  std::string out;
  if (u < 1000000000ull) {
    if (u < 1000) {
      out = std::to_string(u) + "ns";
    } else if (u < 1000000) {
      out = Fraction(u, 3) + "\xC2\xB5s";
    } else {
      out = Fraction(u, 6) + "ms";
    }
  } else {
    const uint64_t sec_ns = u % 60000000000ull;
    uint64_t minutes = u / 60000000000ull;
    out = Fraction(sec_ns, 9) + "s";
    // Once a larger unit appears the smaller ones are written even when zero: 3600 seconds become
    // "1h0m0s".
    if (minutes > 0) {
      const uint64_t hours = minutes / 60;
      minutes %= 60;
      out = std::to_string(minutes) + "m" + out;
      if (hours > 0) out = std::to_string(hours) + "h" + out;
    }
  }
  return neg ? "-" + out : out;
}

}  // namespace core
