// Tag value conversion: scaling, rounding and multiplier (`Value`), and the
// valid-range rule (`Range`). All arithmetic is exact decimal arithmetic;
// configured bounds enter as the shortest decimal of their float.
//
// Thread-safety: pure functions.
#pragma once

#include <optional>
#include <string>

#include "sdk/convert/decimal.h"
#include "sdk/entity/tag.h"

namespace convert {

// Scaling from the raw range onto the engineering range (extrapolating
// outside it), rounding to `fixed` places, then the multiplier `mod`.
Decimal Value(const entity::Tag& tag, const Decimal& raw);

struct RangeResult {
  std::optional<double> newValue;  // what to publish under the tag; none: nothing
  std::optional<double> rawValue;  // the invalid value to publish under "<tag>__invalid"
  std::string invalidType;         // label of the matched invalid condition
  bool isSave = false;             // cache newValue as the next previous value
};

// The valid-range rule applied to `raw` with the previously published value.
RangeResult Range(const std::optional<entity::Range>& range, const std::optional<Decimal>& pre_val, const Decimal& raw);

}  // namespace convert
