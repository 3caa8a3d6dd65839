/*
 * Both overloads share one template, so a float is shortened at its own precision.
 */
#include "core/shortest.h"

#include <fmt/format.h>

namespace core {
namespace {

template <class F>
ShortestDecimal Of(F v) {
  const auto dec = fmt::detail::dragonbox::to_decimal(v);
  ShortestDecimal out{static_cast<uint64_t>(dec.significand), dec.exponent};
  // 1200 with exponent -2 becomes 12 with exponent 0; zero would loop forever.
  while (out.digits != 0 && out.digits % 10 == 0) {
    out.digits /= 10;
    ++out.exponent;
  }
  return out;
}

}  // namespace

ShortestDecimal ShortestOf(double v) { return Of(v); }
ShortestDecimal ShortestOf(float v) { return Of(v); }

}  // namespace core
