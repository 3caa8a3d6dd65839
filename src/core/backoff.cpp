/*
 * Hands out the pauses of a retry loop. The policy is brought into range once, at construction,
 * and Next then returns the stored pause while replacing it with the grown one. Jitter shortens
 * only the returned value, so it never feeds back into the growth.
 */
#include "core/backoff.h"

#include <algorithm>
#include <cmath>
#include <random>

namespace core {
namespace {

double DefaultRandom() {
  // One generator per thread, so drawing needs no lock.
  thread_local std::mt19937_64 gen{std::random_device{}()};
  return std::uniform_real_distribution<double>(0.0, 1.0)(gen);
}

Backoff::Policy Sane(Backoff::Policy p) {
  p.first = std::max(p.first, Duration::zero());
  // Follows the clamp of `first`, so that 0 <= first <= max holds from here on.
  p.max = std::max(p.max, p.first);
  if (!(p.factor >= 1.0)) p.factor = 1.0;  // also NaN
  if (!(p.jitter >= 0.0)) p.jitter = 0.0;
  p.jitter = std::min(p.jitter, 1.0);
  return p;
}

}  // namespace

Backoff::Backoff(Policy policy, Random random)
    : policy_(Sane(policy)), random_(random ? std::move(random) : Random(DefaultRandom)), current_(policy_.first) {}

Duration Backoff::Next() {
  const Duration pause = current_;
  ++attempts_;
  // Grown in floating point and capped before converting back, so a long
  // run of failures can never overflow the count of nanoseconds.
  const double grown = static_cast<double>(current_.count()) * policy_.factor;
  // With first 1s, factor 2 and max 5s, `current_` runs 1s, 2s, 4s, 5s, 5s.
  current_ =
      grown >= static_cast<double>(policy_.max.count()) ? policy_.max : Duration(static_cast<Duration::rep>(grown));
  if (policy_.jitter <= 0.0 || pause <= Duration::zero()) return pause;
  const double share = std::clamp(random_(), 0.0, 1.0) * policy_.jitter;
  const double shortened = std::round(static_cast<double>(pause.count()) * (1.0 - share));
  if (shortened >= static_cast<double>(pause.count())) return pause;
  return Duration(static_cast<Duration::rep>(shortened));
}

void Backoff::Reset() {
  current_ = policy_.first;
  attempts_ = 0;
}

}  // namespace core
