/*
 * Supplies the time and the waits, either straight from the system or from two times kept under a
 * mutex and moved by hand. Both manual waits go through Wait, which records the wait, wakes
 * AwaitWaits and then polls until the condition holds or the time has come. Two locks are
 * involved: the caller's, held whenever `done` runs, and `mu_`, held only briefly.
 */
#include "core/clock.h"

namespace core {
namespace {

class System final : public Clock {
 public:
  Steady::time_point Now() const override { return Steady::now(); }
  Wall::time_point WallNow() const override { return Wall::now(); }
  bool WaitUntil(std::unique_lock<std::mutex>& lk, std::condition_variable& cv, Steady::time_point t,
                 const std::function<bool()>& done) override {
    return cv.wait_until(lk, t, done);
  }
  bool WaitUntilWall(std::unique_lock<std::mutex>& lk, std::condition_variable& cv, Wall::time_point t,
                     const std::function<bool()>& done) override {
    return cv.wait_until(lk, t, done);
  }
};

}  // namespace

Clock& SystemClock() {
  // Context::WaitFor compares addresses with this one object to recognise the system's clock.
  static System clock;
  return clock;
}

// An arbitrary start, far from both clocks' ends: 2026-01-01 00:00:00 UTC.
ManualClock::ManualClock() : now_(std::chrono::hours(24 * 365)), wall_(std::chrono::seconds(1767225600)) {}

Clock::Steady::time_point ManualClock::Now() const {
  MutexLock lk(mu_);
  return now_;
}

Clock::Wall::time_point ManualClock::WallNow() const {
  MutexLock lk(mu_);
  return wall_;
}

void ManualClock::Advance(Steady::duration d) {
  MutexLock lk(mu_);
  now_ += d;
  wall_ += std::chrono::duration_cast<Wall::duration>(d);
}

void ManualClock::SetWall(Wall::time_point t) {
  MutexLock lk(mu_);
  // Going from 12:00 to 12:05 moves both times five minutes; going back to 12:01 moves the wall
  // time alone.
  if (t > wall_) now_ += std::chrono::duration_cast<Steady::duration>(t - wall_);
  wall_ = t;
}

uint64_t ManualClock::WaitsBegun() const {
  MutexLock lk(mu_);
  return waits_;
}

bool ManualClock::AwaitWaits(uint64_t n, std::chrono::milliseconds limit) const {
  MutexLock lk(mu_);
  return begun_.wait_for(lk.Native(), limit, [&]() REQUIRES(mu_) { return waits_ >= n; });
}

Clock::Steady::duration ManualClock::LatestWaitLength() const {
  MutexLock lk(mu_);
  return latest_;
}

bool ManualClock::Wait(std::unique_lock<std::mutex>& lk, std::condition_variable& cv, Steady::duration length,
                       const std::function<bool()>& due, const std::function<bool()>& done) {
  {
    // Released before the loop below, because `due` reads the time and so locks `mu_` again, which
    // would deadlock.
    MutexLock g(mu_);
    latest_ = length;
    ++waits_;
  }
  begun_.notify_all();
  // Advance() cannot reach the caller's condition variable safely (it may be
  // gone by then), so the wait looks at the clock every millisecond.
  while (!done() && !due()) cv.wait_for(lk, std::chrono::milliseconds(1));
  // Asked once more because the condition may itself depend on time, as the deadline test in
  // Context::WaitFor does.
  return done();
}

bool ManualClock::WaitUntil(std::unique_lock<std::mutex>& lk, std::condition_variable& cv, Steady::time_point t,
                            const std::function<bool()>& done) {
  // For a time already past the length is negative and the wait ends without letting go of `lk`.
  return Wait(
      lk, cv, t - Now(), [&] { return Now() >= t; }, done);
}

bool ManualClock::WaitUntilWall(std::unique_lock<std::mutex>& lk, std::condition_variable& cv, Wall::time_point t,
                                const std::function<bool()>& done) {
  return Wait(
      lk, cv, std::chrono::duration_cast<Steady::duration>(t - WallNow()), [&] { return WallNow() >= t; }, done);
}

}  // namespace core
