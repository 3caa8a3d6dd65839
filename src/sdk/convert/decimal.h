// Exact decimal numbers: coefficient × 10^exponent, the coefficient an
// arbitrary-precision integer (GMP), kept in a machine word while it fits.
//
// Addition, subtraction, multiplication and comparison are exact; division
// rounds to 16 decimal places, half away from zero; Round rounds half away
// from zero to N places (negative N rounds to tens, hundreds, ...). Floats
// enter through their shortest round-trip decimal (0.1 is exactly one tenth)
// and leave as the nearest 64-bit float (beyond the float range: infinity).
//
// Thread-safety: a value type; distinct objects may be used from any thread.
#pragma once

#include <gmpxx.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace convert {

class Decimal {
 public:
  Decimal() = default;  // zero
  Decimal(const Decimal& o) : small_(o.small_), exp_(o.exp_) {
    if (o.big_) big_ = std::make_unique<mpz_class>(*o.big_);
  }
  Decimal& operator=(const Decimal& o) {
    if (this != &o) {
      small_ = o.small_;
      exp_ = o.exp_;
      big_ = o.big_ ? std::make_unique<mpz_class>(*o.big_) : nullptr;
    }
    return *this;
  }
  Decimal(Decimal&&) noexcept = default;
  Decimal& operator=(Decimal&&) noexcept = default;

  static Decimal FromInt(int64_t v);
  static Decimal FromUint(uint64_t v);
  // The shortest decimal that reads back as `v`; `v` must be finite.
  static Decimal FromDouble(double v);
  static Decimal FromFloat(float v);
  // "-12.5", "3e-4", "1E+21"; nullopt when the text is not such a number.
  static std::optional<Decimal> Parse(std::string_view text);

  Decimal operator+(const Decimal& o) const;
  Decimal operator-(const Decimal& o) const;
  Decimal operator*(const Decimal& o) const;
  // this ÷ o rounded to 16 decimal places, half away from zero; o must not be zero.
  Decimal Div(const Decimal& o) const;
  // Rounded to `places` decimal places, half away from zero.
  Decimal Round(int32_t places) const;
  // The same coefficient with the exponent moved by `n` (× 10^n, exact).
  Decimal ScaledBy(int32_t n) const {
    Decimal d = *this;
    d.exp_ += n;
    return d;
  }

  int Cmp(const Decimal& o) const;
  bool operator<(const Decimal& o) const { return Cmp(o) < 0; }
  bool operator>(const Decimal& o) const { return Cmp(o) > 0; }
  bool operator<=(const Decimal& o) const { return Cmp(o) <= 0; }
  bool operator>=(const Decimal& o) const { return Cmp(o) >= 0; }
  bool operator==(const Decimal& o) const { return Cmp(o) == 0; }
  int Sign() const;
  bool IsZero() const { return Sign() == 0; }

  // The nearest 64-bit float, correctly rounded; ±infinity beyond the range.
  double ToDouble() const;
  // Plain positional text: "-123.45", "1000", "0.001" (no exponent).
  std::string ToString() const;

 private:
  Decimal(int64_t coef, int32_t exp) : small_(coef), exp_(exp) {}
  static Decimal FromBig(mpz_class coef, int32_t exp);
  mpz_class Big() const;

  // value = coefficient × 10^exp_; the coefficient is *big_ when it does not
  // fit a machine word, else small_ (copies of small values allocate nothing).
  std::unique_ptr<mpz_class> big_;
  int64_t small_ = 0;
  int32_t exp_ = 0;
};

}  // namespace convert
