// Where code that waits reads the time and waits, so that tests can move time
// forward instead of sleeping: `SystemClock()` in the program, a
// `ManualClock` in tests.
//
// Thread-safety: every operation of both clocks may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

#include "core/mutex.h"

namespace core {

class Clock {
 public:
  using Steady = std::chrono::steady_clock;
  using Wall = std::chrono::system_clock;

  virtual ~Clock() = default;
  virtual Steady::time_point Now() const = 0;
  virtual Wall::time_point WallNow() const = 0;

  // Called with `lk` held, returns with it held (as condition_variable's
  // waits are): waits on `cv` until `done()` holds or the time `t` has come,
  // and returns done(). Whoever makes done() true notifies `cv`.
  virtual bool WaitUntil(std::unique_lock<std::mutex>& lk, std::condition_variable& cv, Steady::time_point t,
                         const std::function<bool()>& done) = 0;
  // The same until a time of day: a change of the system's wall clock moves
  // the wake-up with it.
  virtual bool WaitUntilWall(std::unique_lock<std::mutex>& lk, std::condition_variable& cv, Wall::time_point t,
                             const std::function<bool()>& done) = 0;
};

// The system's clocks.
Clock& SystemClock();

// A clock that moves only when told to. Both its times start at fixed
// instants and move together. A wait notices a move within a millisecond.
class ManualClock final : public Clock {
 public:
  ManualClock();

  Steady::time_point Now() const override EXCLUDES(mu_);
  Wall::time_point WallNow() const override EXCLUDES(mu_);
  bool WaitUntil(std::unique_lock<std::mutex>& lk, std::condition_variable& cv, Steady::time_point t,
                 const std::function<bool()>& done) override EXCLUDES(mu_);
  bool WaitUntilWall(std::unique_lock<std::mutex>& lk, std::condition_variable& cv, Wall::time_point t,
                     const std::function<bool()>& done) override EXCLUDES(mu_);

  // Moves both times forward by `d`.
  void Advance(Steady::duration d) EXCLUDES(mu_);
  // Sets the wall time (the steady time moves by the same amount; never back).
  void SetWall(Wall::time_point t) EXCLUDES(mu_);
  // How many waits have begun since the clock was made: a test that knows a
  // loop's n-th wait has begun knows everything the loop did before it is done.
  uint64_t WaitsBegun() const EXCLUDES(mu_);
  // Blocks until WaitsBegun() >= n, for up to `limit` of real time; false then.
  bool AwaitWaits(uint64_t n, std::chrono::milliseconds limit = std::chrono::seconds(30)) const EXCLUDES(mu_);
  // How long the wait begun last had to go when it began (its time minus the
  // clock's time then; a wait until a wall time counts in wall time): what a
  // test reads, once AwaitWaits says a loop's pause has begun, to know the
  // pause's length exactly. Zero before any wait.
  Steady::duration LatestWaitLength() const EXCLUDES(mu_);

 private:
  bool Wait(std::unique_lock<std::mutex>& lk, std::condition_variable& cv, Steady::duration length,
            const std::function<bool()>& due, const std::function<bool()>& done) EXCLUDES(mu_);

  mutable Mutex mu_;
  mutable std::condition_variable begun_;
  Steady::time_point now_ GUARDED_BY(mu_);
  Wall::time_point wall_ GUARDED_BY(mu_);
  uint64_t waits_ GUARDED_BY(mu_) = 0;
  Steady::duration latest_ GUARDED_BY(mu_) = Steady::duration::zero();
};

}  // namespace core
