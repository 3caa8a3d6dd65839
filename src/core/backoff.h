// Delays between attempts to re-establish a lost connection.
//
// A Backoff hands out the pause before each next attempt: it starts at
// `first`, grows by `factor` after every attempt up to `max`, and starts over
// after Reset() (called once an attempt succeeded). With `jitter` j > 0 each
// pause is shortened by a random share of up to j of itself, so that many
// clients cut off at once do not all come back at the same instant. The
// random source is injected (values in [0, 1)); tests pass a fixed one.
//
// Constant(d) is the plain "wait d, try again" loop: every pause is d.
//
// Thread-safety: a Backoff is a value owned by one retry loop; it is not
// safe to call Next or Reset from two threads at once. Policy is a value.
#pragma once

#include <functional>

#include "core/duration.h"

namespace core {

class Backoff {
 public:
  struct Policy {
    Duration first{0};
    Duration max{0};      // never exceeded; below `first` means `first`
    double factor = 2.0;  // below 1 means 1
    double jitter = 0.0;  // share in [0, 1]
  };
  using Random = std::function<double()>;

  // Every pause is `d` (negative counts as zero).
  static Policy Constant(Duration d) { return Policy{d, d, 1.0, 0.0}; }

  explicit Backoff(Policy policy, Random random = {});

  // The pause before the next attempt; advances to the one after.
  Duration Next();
  // Back to the first pause.
  void Reset();
  // Pauses handed out since the last Reset.
  int attempts() const { return attempts_; }
  const Policy& policy() const { return policy_; }

 private:
  Policy policy_;
  Random random_;
  Duration current_;
  int attempts_ = 0;
};

}  // namespace core
