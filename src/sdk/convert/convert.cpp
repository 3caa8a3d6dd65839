/*
 * Turns a raw tag reading into the number to publish and judges whether a reading is acceptable.
 * `Value` scales or clamps, then rounds, then multiplies. `Range` tests a plain pair of limits
 * when both are usable and otherwise follows the method: "valid" wants at least one condition met,
 * "invalid" wants none. Both condition walks share `Measured` for the quantity and `Met` for the
 * test. Nothing is remembered between calls: the previous value comes in as an argument, and
 * `isSave` tells the caller whether to keep the new one.
 */
#include "sdk/convert/convert.h"

#include <cmath>

namespace convert {
namespace {

Decimal D(double v) { return Decimal::FromDouble(v); }

const Decimal& Hundred() {
  static const Decimal kHundred = Decimal::FromInt(100);
  return kHundred;
}
const Decimal& One() {
  static const Decimal kOne = Decimal::FromInt(1);
  return kOne;
}

// Bounds from the configuration are finite floats; a non-finite one never
// matches a test and never becomes a value.
std::optional<Decimal> Bound(const std::optional<double>& v) {
  if (!v || !std::isfinite(*v)) return std::nullopt;
  return D(*v);
}

std::optional<double> Nearest(const std::optional<Decimal>& d) {
  if (!d) return std::nullopt;
  return d->ToDouble();
}

// The quantity a condition measures, or none when the condition is skipped.
std::optional<Decimal> Measured(const entity::RangeCondition& c, const Decimal& raw,
                                const std::optional<Decimal>& pre) {
  if (c.Mode == "number") return raw;
  if (c.Mode == "delta") {
    if (!pre) return std::nullopt;
    return raw - *pre;
  }
  if (c.Mode == "rate") {
    // A zero base would mean dividing by zero, so the condition is skipped just as it is without a
    // previous value.
    if (!pre || pre->IsZero()) return std::nullopt;
    // Signed percent of the previous value: from 50 to 60 is 20, but from -50 to -40 is -20.
    return (raw - *pre).Div(*pre) * Hundred();
  }
  return std::nullopt;
}

bool Met(const entity::RangeCondition& c, const Decimal& x) {
  if (c.Condition == "range") {
    // Both ends are inclusive, while "greater" and "less" below are strict. A missing bound makes
    // the test fail.
    const auto lo = Bound(c.MinValue), hi = Bound(c.MaxValue);
    return lo && hi && *lo <= x && x <= *hi;
  }
  if (c.Condition == "greater") {
    const auto v = Bound(c.Value);
    return v && x > *v;
  }
  if (c.Condition == "less") {
    const auto v = Bound(c.Value);
    return v && x < *v;
  }
  return false;
}

// "boundary" of the valid method: the new value from the default condition.
std::optional<double> Boundary(const entity::RangeCondition& c, const Decimal& raw, const std::optional<Decimal>& pre,
                               double value) {
  const bool is_range = c.Condition == "range";
  const bool is_threshold = c.Condition == "greater" || c.Condition == "less";
  if (c.Mode == "number") {
    if (is_range) {
      const auto lo = Bound(c.MinValue), hi = Bound(c.MaxValue);
      if (!lo || !hi) return std::nullopt;
      if (raw < *lo) return lo->ToDouble();
      if (raw > *hi) return hi->ToDouble();
      return std::nullopt;
    }
    // The threshold itself is the result, whatever the raw value: "greater" than 10 with raw 7
    // gives 10.
    if (is_threshold) return Nearest(Bound(c.Value));
    return std::nullopt;
  }
  if (c.Mode == "delta") {
    // With no previous value there is no base to add the limit to, so the reading is kept.
    if (!pre) return value;
    if (is_range) {
      const auto lo = Bound(c.MinValue), hi = Bound(c.MaxValue);
      if (!lo || !hi) return std::nullopt;
      const Decimal d = raw - *pre;
      if (d < *lo) return (*pre + *lo).ToDouble();
      // Steps from the previous value by the largest allowed change: previous 100, limits -5 to 5
      // and raw 120 give 105.
      if (d > *hi) return (*pre + *hi).ToDouble();
      return std::nullopt;
    }
    if (is_threshold) {
      const auto v = Bound(c.Value);
      if (!v) return std::nullopt;
      return (*pre + *v).ToDouble();
    }
    return std::nullopt;
  }
  if (c.Mode == "rate") {
    if (!pre || pre->IsZero()) return value;
    // Applies a percent limit to the previous value, the inverse of the rate in `Measured`:
    // previous 200 and 10 percent give 220.
    auto scaled = [&](const Decimal& pct) { return (*pre * (One() + pct.Div(Hundred()))).ToDouble(); };
    if (is_range) {
      const auto lo = Bound(c.MinValue), hi = Bound(c.MaxValue);
      if (!lo || !hi) return std::nullopt;
      const Decimal r = (raw - *pre).Div(*pre) * Hundred();
      if (r < *lo) return scaled(*lo);
      if (r > *hi) return scaled(*hi);
      return std::nullopt;
    }
    if (is_threshold) {
      const auto v = Bound(c.Value);
      if (!v) return std::nullopt;
      return scaled(*v);
    }
    return std::nullopt;
  }
  return std::nullopt;
}

RangeResult ValidConditions(const entity::Range& r, const std::optional<Decimal>& pre, const Decimal& raw,
                            double value) {
  const auto& conds = r.Conditions;
  if (!conds || conds->empty()) return {value, std::nullopt, "", true};
  const entity::RangeCondition* def = nullptr;
  for (const auto& c : *conds) {
    if (c.DefaultCondition) def = &c;
    // A skipped condition counts as not met. A first reading checked only by delta or rate
    // conditions therefore goes on to the invalid handling below.
    const auto x = Measured(c, raw, pre);
    if (x && Met(c, *x)) return {value, std::nullopt, "", true};
  }
  // Invalid.
  RangeResult out;
  // Set for an invalid reading too, even where no branch below fills newValue, as with an unknown
  // action.
  out.isSave = true;
  if (r.InvalidAction == "save") out.rawValue = value;
  if (r.Active == "fixed") {
    out.newValue = r.FixedValue;
  } else if (r.Active == "latest") {
    out.newValue = pre ? pre->ToDouble() : value;
  } else if (r.Active == "boundary") {
    // No condition was met, so the walk saw the whole list: def is the last marked one.
    if (def != nullptr) out.newValue = Boundary(*def, raw, pre, value);
  }
  return out;
}

RangeResult InvalidConditions(const entity::Range& r, const std::optional<Decimal>& pre, const Decimal& raw,
                              double value) {
  const auto& conds = r.Conditions;
  if (!conds || conds->empty()) return {value, std::nullopt, "", true};
  const entity::RangeCondition* hit = nullptr;
  for (const auto& c : *conds) {
    const auto x = Measured(c, raw, pre);
    if (x && Met(c, *x)) {
      // The first match in list order supplies the label, so the order of overlapping conditions
      // matters. Skipped conditions cannot match, which lets a first reading pass delta and rate
      // checks.
      hit = &c;
      break;
    }
  }
  if (hit == nullptr) return {value, std::nullopt, "", true};
  RangeResult out;
  out.isSave = true;
  out.invalidType = hit->InvalidType;
  if (r.InvalidAction == "save") out.rawValue = value;
  if (r.Active == "latest") {
    out.newValue = pre ? pre->ToDouble() : value;
  } else if (r.Active == "fixed") {
    out.newValue = r.FixedValue;
  }
  return out;
}

}  // namespace

Decimal Value(const entity::Tag& tag, const Decimal& raw) {
  Decimal v = raw;
  if (tag.TagValue) {
    const auto& tv = *tag.TagValue;
    const auto min_raw = Bound(tv.MinRaw), max_raw = Bound(tv.MaxRaw);
    const auto min_value = Bound(tv.MinValue), max_value = Bound(tv.MaxValue);
    Decimal c = raw;
    if (min_raw && raw < *min_raw) c = *min_raw;
    if (max_raw && c > *max_raw) c = *max_raw;
    // Scaling needs all four bounds and a raw range that is not empty, since its width is the
    // divisor. Otherwise the clamped value is used, and either raw bound may then act alone.
    if (min_raw && max_raw && min_value && max_value && *max_raw != *min_raw) {
      // Uses raw itself: values outside the raw range are extrapolated.
      v = (raw - *min_raw).Div(*max_raw - *min_raw) * (*max_value - *min_value) + *min_value;
    } else {
      v = c;
    }
  }
  // Rounding precedes the multiplier, so the order shows in the result: 1.26 at one place with
  // multiplier 10 gives 13, not 12.6.
  if (tag.Fixed) v = v.Round(*tag.Fixed);
  if (const auto mod = Bound(tag.Mod)) v = v * *mod;
  return v;
}

RangeResult Range(const std::optional<entity::Range>& range, const std::optional<Decimal>& pre_val,
                  const Decimal& raw) {
  const double value = raw.ToDouble();
  if (!range) return {value, std::nullopt, "", false};
  const entity::Range& r = *range;
  const auto lo = Bound(r.MinValue), hi = Bound(r.MaxValue);
  // A complete pair of limits takes precedence: Method and the conditions are then not consulted,
  // and isSave stays false.
  if (lo && hi) {
    RangeResult out;
    // In range and an unknown action both keep the value; they stay apart for reading.
    // NOLINTNEXTLINE(bugprone-branch-clone)
    if (*lo <= raw && raw <= *hi) {
      out.newValue = value;
    } else if (r.Active == "fixed") {
      out.newValue = r.FixedValue ? *r.FixedValue : value;
    } else if (r.Active == "latest") {
      // Without a previous value nothing is published here, whereas the condition methods fall
      // back to the reading.
      out.newValue = Nearest(pre_val);
    } else if (r.Active == "discard") {
      // nothing published
    } else if (r.Active == "boundary") {
      // Publishes the limit that was crossed: with limits 0 to 100, raw 130 gives 100.
      out.newValue = raw < *lo ? r.MinValue : r.MaxValue;
    } else {
      out.newValue = value;
    }
    return out;
  }
  if (r.Method == "valid") return ValidConditions(r, pre_val, raw, value);
  if (r.Method == "invalid") return InvalidConditions(r, pre_val, raw, value);
  return {value, std::nullopt, "", false};
}

}  // namespace convert
