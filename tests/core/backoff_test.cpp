/*
 * Checks the pauses that Backoff hands out: growth up to the cap, restart after Reset, behaviour
 * at the limit of Duration, and random shortening. Policies are written as first pause, cap,
 * factor and jitter, and jitter is zero where exact growth is compared.
 */
#include "core/backoff.h"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

namespace core {
namespace {

using namespace std::chrono_literals;

// Takes the Backoff by reference, so the calls count towards the attempts() that the caller checks
// afterwards.
std::vector<Duration> Pauses(Backoff& b, int n) {
  std::vector<Duration> out;
  for (int i = 0; i < n; ++i) out.push_back(b.Next());
  return out;
}

TEST(BackoffTest, GrowsToTheCapAndStartsOverAfterReset) {
  const struct {
    const char* name;
    Backoff::Policy policy;
    std::vector<Duration> want;
  } cases[] = {
      {"doubling capped", {1s, 10s, 2.0, 0.0}, {1s, 2s, 4s, 8s, 10s, 10s}},
      {"constant", Backoff::Constant(5s), {5s, 5s, 5s, 5s, 5s, 5s}},
      {"factor below one is one", {3s, 1min, 0.5, 0.0}, {3s, 3s, 3s, 3s, 3s, 3s}},
      {"cap below first is first", {2s, 1s, 2.0, 0.0}, {2s, 2s, 2s, 2s, 2s, 2s}},
      {"negative is zero", Backoff::Constant(-1s), {0s, 0s, 0s, 0s, 0s, 0s}},
      {"zero grows never", {0s, 1s, 2.0, 0.0}, {0s, 0s, 0s, 0s, 0s, 0s}},
      {"one and a half", {100ms, 1s, 1.5, 0.0}, {100ms, 150ms, 225ms, 337500us, 506250us, 759375us}},
  };
  for (const auto& c : cases) {
    Backoff b(c.policy);
    EXPECT_EQ(Pauses(b, 6), c.want) << c.name;
    EXPECT_EQ(b.attempts(), 6) << c.name;
    b.Reset();
    EXPECT_EQ(b.attempts(), 0) << c.name;
    EXPECT_EQ(b.Next(), c.want[0]) << c.name;
  }
}

TEST(BackoffTest, LongFailureRunsNeverOverflow) {
  // Tenfold growth from 1ns leaves the range of Duration well within 200 calls. A wrapped value
  // would show up as a pause shorter than the one before.
  Backoff b({1ns, Duration::max(), 10.0, 0.0});
  Duration last = 0ns;
  for (int i = 0; i < 200; ++i) {
    const Duration d = b.Next();
    ASSERT_GE(d, last) << i;
    last = d;
  }
  EXPECT_EQ(last, Duration::max());
}

TEST(BackoffTest, JitterShortensByAtMostItsShare) {
  const struct {
    double random;
    double jitter;
    Duration want;
  } cases[] = {
      {0.0, 0.5, 10s},  // no share taken
      {0.5, 0.5, 7500ms}, {0.999999, 0.5, 5000005us},
      {1.0, 1.0, 0s},     {7.0, 0.2, 8s},  // a source out of range is clamped
      {-3.0, 0.2, 10s},   {0.5, 4.0, 5s},  // jitter above 1 is 1
  };
  for (const auto& c : cases) {
    // The expected pause is 10s * (1 - jitter * random) after both are held to 0..1: 0.5 and 0.5
    // give 7.5s, and 7.0 counts as 1, so jitter 0.2 gives 8s.
    Backoff b({10s, 10s, 2.0, c.jitter}, [&] { return c.random; });
    EXPECT_EQ(b.Next(), c.want) << c.random << " " << c.jitter;
  }
  // The default source stays within the bounds.
  Backoff b({10s, 10s, 1.0, 0.3});
  // First pause and cap are both 10s, so only jitter can change the result, by at most 3s.
  for (int i = 0; i < 1000; ++i) {
    const Duration d = b.Next();
    ASSERT_LE(d, 10s);
    ASSERT_GE(d, 7s);
  }
}

}  // namespace
}  // namespace core
