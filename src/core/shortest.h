// The shortest decimal that reads back as a given float: digits × 10^exponent.
// Computed with Dragonbox as shipped in fmt (the same algorithm fmt uses for
// "{}"), without going through text.
//
// Thread-safety: pure functions.
#pragma once

#include <cstdint>

namespace core {

struct ShortestDecimal {
  uint64_t digits = 0;  // no trailing zeros; 0 only for zero
  int32_t exponent = 0;
};

// `v` must be finite and positive (callers handle sign and zero).
ShortestDecimal ShortestOf(double v);
ShortestDecimal ShortestOf(float v);

}  // namespace core
