#include "sdk/convert/decimal.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "core/shortest.h"

namespace convert {
namespace {

constexpr int64_t kPow10[19] = {1,
                                10,
                                100,
                                1000,
                                10000,
                                100000,
                                1000000,
                                10000000,
                                100000000,
                                1000000000,
                                10000000000,
                                100000000000,
                                1000000000000,
                                10000000000000,
                                100000000000000,
                                1000000000000000,
                                10000000000000000,
                                100000000000000000,
                                1000000000000000000};

mpz_class Pow10Big(uint32_t n) {
  mpz_class r;
  mpz_ui_pow_ui(r.get_mpz_t(), 10, n);
  return r;
}

// c × 10^n in a machine word, if it fits.
bool ScaleSmall(int64_t c, int64_t n, int64_t* out) {
  if (n < 0 || n > 18) return false;
  return !__builtin_mul_overflow(c, kPow10[n], out);
}

// Rounds q = n / d half away from zero (d > 0 or < 0, n any sign).
mpz_class DivRoundBig(const mpz_class& n, const mpz_class& d) {
  mpz_class q, r;
  mpz_tdiv_qr(q.get_mpz_t(), r.get_mpz_t(), n.get_mpz_t(), d.get_mpz_t());
  mpz_class twice = abs(r) * 2;
  if (cmp(twice, abs(d)) >= 0) q += (sgn(n) * sgn(d) >= 0) ? 1 : -1;
  return q;
}

__int128 Abs128(__int128 v) { return v < 0 ? -v : v; }

}  // namespace

Decimal Decimal::FromInt(int64_t v) { return Decimal(v, 0); }

Decimal Decimal::FromUint(uint64_t v) {
  if (v <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    return Decimal(static_cast<int64_t>(v), 0);
  }
  mpz_class c;
  mpz_import(c.get_mpz_t(), 1, 1, sizeof v, 0, 0, &v);
  return FromBig(std::move(c), 0);
}

Decimal Decimal::FromBig(mpz_class coef, int32_t exp) {
  Decimal d;
  d.exp_ = exp;
  if (mpz_fits_slong_p(coef.get_mpz_t())) {
    d.small_ = mpz_get_si(coef.get_mpz_t());
  } else {
    d.big_ = std::make_unique<mpz_class>(std::move(coef));
  }
  return d;
}

mpz_class Decimal::Big() const { return big_ ? *big_ : mpz_class(static_cast<long>(small_)); }

namespace {
template <class F>
Decimal FromShortestOf(F v) {
  if (v == 0) return Decimal();
  const bool neg = v < 0;
  const core::ShortestDecimal d = core::ShortestOf(neg ? -v : v);
  // At most 17 digits: fits a machine word.
  const auto c = static_cast<int64_t>(d.digits);
  return Decimal::FromInt(neg ? -c : c).ScaledBy(d.exponent);
}
}  // namespace

Decimal Decimal::FromDouble(double v) {
  // Integral values below 2^53 are their own shortest decimal.
  if (v == std::trunc(v) && std::fabs(v) < 9007199254740992.0) {
    return Decimal(static_cast<int64_t>(v), 0);
  }
  return FromShortestOf(v);
}

Decimal Decimal::FromFloat(float v) {
  if (v == std::trunc(v) && std::fabs(v) < 16777216.0f) {
    return Decimal(static_cast<int64_t>(v), 0);
  }
  return FromShortestOf(v);
}

std::optional<Decimal> Decimal::Parse(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Significant digits go into a machine word while they fit (the shortest
  // form of a float has at most 17); longer ones are collected as text.
  uint64_t coef = 0;
  int ndigits = 0;
  std::string long_digits;
  int64_t exp = 0;
  bool any = false, point = false;
  size_t i = 0;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (c >= '0' && c <= '9') {
      any = true;
      if (point) --exp;
      if (ndigits == 0 && c == '0') continue;  // leading zeros
      if (ndigits < 18) {
        coef = coef * 10 + static_cast<uint64_t>(c - '0');
      } else {
        if (long_digits.empty()) long_digits = std::to_string(coef);
        long_digits.push_back(c);
      }
      ++ndigits;
    } else if (c == '.' && !point) {
      point = true;
    } else {
      break;
    }
  }
  if (!any) return std::nullopt;
  if (i < s.size()) {
    if (s[i] != 'e' && s[i] != 'E') return std::nullopt;
    ++i;
    if (i < s.size() && s[i] == '+') ++i;
    int64_t e = 0;
    auto r = std::from_chars(s.data() + i, s.data() + s.size(), e);
    if (r.ec != std::errc() || r.ptr != s.data() + s.size() || e > 1000000 || e < -1000000) {
      return std::nullopt;
    }
    exp += e;
  }
  if (long_digits.empty()) {
    const auto c = static_cast<int64_t>(coef);
    return Decimal(neg ? -c : c, static_cast<int32_t>(exp));
  }
  mpz_class c(long_digits, 10);
  if (neg) c = -c;
  return FromBig(std::move(c), static_cast<int32_t>(exp));
}

Decimal Decimal::operator+(const Decimal& o) const {
  if (!big_ && !o.big_) {
    const int32_t e = std::min(exp_, o.exp_);
    int64_t a, b, sum;
    if (ScaleSmall(small_, exp_ - e, &a) && ScaleSmall(o.small_, o.exp_ - e, &b) &&
        !__builtin_add_overflow(a, b, &sum)) {
      return Decimal(sum, e);
    }
  }
  const int32_t e = std::min(exp_, o.exp_);
  mpz_class a = Big(), b = o.Big();
  if (exp_ > e) a *= Pow10Big(static_cast<uint32_t>(exp_ - e));
  if (o.exp_ > e) b *= Pow10Big(static_cast<uint32_t>(o.exp_ - e));
  return FromBig(a + b, e);
}

Decimal Decimal::operator-(const Decimal& o) const {
  Decimal neg = o;
  if (!neg.big_ && neg.small_ != std::numeric_limits<int64_t>::min()) {
    neg.small_ = -neg.small_;
  } else {
    neg = FromBig(-o.Big(), o.exp_);  // also the big case
  }
  return *this + neg;
}

Decimal Decimal::operator*(const Decimal& o) const {
  const int32_t e = exp_ + o.exp_;
  if (!big_ && !o.big_) {
    int64_t p;
    if (!__builtin_mul_overflow(small_, o.small_, &p)) return Decimal(p, e);
  }
  return FromBig(Big() * o.Big(), e);
}

Decimal Decimal::Div(const Decimal& o) const {
  constexpr int32_t kPlaces = 16;
  // q = round(a × 10^shift ÷ b) with the result at exponent -16.
  const int64_t shift = static_cast<int64_t>(exp_) - o.exp_ + kPlaces;
  if (!big_ && !o.big_ && o.small_ != 0 && shift >= -18 && shift <= 18) {
    __int128 n = small_, d = o.small_;
    if (shift >= 0) {
      n *= kPow10[shift];  // |small_| < 2^63, 10^18 < 2^60: fits in 127 bits
    } else {
      d *= kPow10[-shift];
    }
    __int128 q = n / d;
    const __int128 r = n % d;
    if (Abs128(r) * 2 >= Abs128(d)) q += ((n < 0) == (d < 0)) ? 1 : -1;
    if (q >= std::numeric_limits<int64_t>::min() && q <= std::numeric_limits<int64_t>::max()) {
      return Decimal(static_cast<int64_t>(q), -kPlaces);
    }
  }
  mpz_class n = Big(), d = o.Big();
  if (shift >= 0) {
    n *= Pow10Big(static_cast<uint32_t>(shift));
  } else {
    d *= Pow10Big(static_cast<uint32_t>(-shift));
  }
  return FromBig(DivRoundBig(n, d), -kPlaces);
}

Decimal Decimal::Round(int32_t places) const {
  // Every int32 `places` is taken as it is; the work is bounded by the size of
  // the coefficient, never by `places`. A coefficient of n digits is less
  // than 10^n, so rounding away n + 1 or more places gives zero, and no power
  // of ten larger than the coefficient is ever made.
  const int64_t target = -static_cast<int64_t>(places);  // the result's exponent
  if (exp_ >= target) return *this;                      // no more places than asked for
  // A unit of 10^(2^31) is beyond every value made here (parsed exponents
  // stay within ±10^6, floats within ±400): the result is zero.
  if (target > std::numeric_limits<int32_t>::max()) return Decimal();
  const int64_t drop = target - exp_;
  if (!big_) {
    if (drop > 19) return Decimal();  // |coefficient| < 10^19
    if (drop == 19) {
      // |coefficient| < 9.3 × 10^18: the result is -1, 0 or 1 unit.
      const __int128 twice = static_cast<__int128>(small_) * 2;
      const __int128 unit = static_cast<__int128>(kPow10[18]) * 10;
      if (twice < unit && twice > -unit) return Decimal();
      return Decimal(small_ < 0 ? -1 : 1, static_cast<int32_t>(target));
    }
    const int64_t p = kPow10[drop];
    int64_t q = small_ / p;
    const int64_t r = small_ % p;
    // |r| < 10^18, so 2|r| fits.
    if ((r < 0 ? -r : r) * 2 >= p) q += small_ < 0 ? -1 : 1;
    return Decimal(q, static_cast<int32_t>(target));
  }
  // mpz_sizeinbase may count one digit too many, never too few.
  if (drop > static_cast<int64_t>(mpz_sizeinbase(big_->get_mpz_t(), 10))) return Decimal();
  mpz_class q = DivRoundBig(*big_, Pow10Big(static_cast<uint32_t>(drop)));
  if (q == 0) return Decimal();
  return FromBig(std::move(q), static_cast<int32_t>(target));
}

int Decimal::Sign() const {
  if (big_) return sgn(*big_);
  return (small_ > 0) - (small_ < 0);
}

int Decimal::Cmp(const Decimal& o) const {
  const int sa = Sign(), sb = o.Sign();
  if (sa != sb) return sa < sb ? -1 : 1;
  if (!big_ && !o.big_ && exp_ == o.exp_) return (small_ > o.small_) - (small_ < o.small_);
  return (*this - o).Sign();
}

double Decimal::ToDouble() const {
  constexpr int64_t kExact = int64_t{1} << 53;
  // Both operands exact and one operation: correctly rounded.
  if (!big_ && small_ <= kExact && small_ >= -kExact && exp_ >= -22 && exp_ <= 22) {
    static constexpr double kPow[23] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                        1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
    const double c = static_cast<double>(small_);
    return exp_ >= 0 ? c * kPow[exp_] : c / kPow[-exp_];
  }
  std::string text = big_ ? big_->get_str() : std::to_string(small_);
  text += 'e';
  text += std::to_string(exp_);
  return std::strtod(text.c_str(), nullptr);  // correctly rounded; HUGE_VAL beyond range
}

std::string Decimal::ToString() const {
  std::string digits = big_ ? big_->get_str() : std::to_string(small_);
  std::string sign;
  if (digits[0] == '-') {
    sign = "-";
    digits.erase(0, 1);
  }
  if (digits == "0") return "0";
  if (exp_ >= 0) return sign + digits + std::string(static_cast<size_t>(exp_), '0');
  const size_t frac = static_cast<size_t>(-static_cast<int64_t>(exp_));
  if (digits.size() <= frac) digits.insert(0, frac - digits.size() + 1, '0');
  std::string out = sign + digits.substr(0, digits.size() - frac) + "." + digits.substr(digits.size() - frac);
  // Trailing zeros of the fraction say nothing about the value.
  while (out.back() == '0') out.pop_back();
  if (out.back() == '.') out.pop_back();
  return out;
}

}  // namespace convert
