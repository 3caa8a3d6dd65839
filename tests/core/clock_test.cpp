// The manual clock that tests of waiting code rely on: a wait ends when the
// clock reaches its time or when its condition holds, whichever is first.
#include "core/clock.h"

#include <gtest/gtest.h>

#include <thread>

namespace core {
namespace {

using namespace std::chrono_literals;

TEST(ManualClockTest, AWaitEndsAtItsTimeOrWhenDone) {
  ManualClock clock;
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  const auto start = clock.Now();
  const auto wallStart = clock.WallNow();

  bool result = true;
  std::thread timed([&] {
    std::unique_lock lk(mu);
    result = clock.WaitUntil(lk, cv, start + 10s, [&] { return done; });
  });
  ASSERT_TRUE(clock.AwaitWaits(1));
  EXPECT_EQ(clock.LatestWaitLength(), 10s);
  clock.Advance(9s);
  clock.Advance(1s);
  timed.join();
  EXPECT_FALSE(result);  // the time came
  EXPECT_EQ(clock.Now() - start, 10s);
  EXPECT_EQ(clock.WallNow() - wallStart, 10s);

  std::thread ended([&] {
    std::unique_lock lk(mu);
    result = clock.WaitUntilWall(lk, cv, wallStart + 1h, [&] { return done; });
  });
  ASSERT_TRUE(clock.AwaitWaits(2));
  EXPECT_EQ(clock.LatestWaitLength(), 1h - 10s);  // counted from the wall time when it began
  {
    std::lock_guard lk(mu);
    done = true;
  }
  cv.notify_all();
  ended.join();
  EXPECT_TRUE(result);  // ended by its condition, long before its time

  EXPECT_FALSE(clock.AwaitWaits(3, 10ms));  // nobody waits
}

TEST(ManualClockTest, SettingTheWallTimeNeverMovesTheSteadyTimeBack) {
  ManualClock clock;
  const auto steady = clock.Now();
  const auto wall = clock.WallNow();
  clock.SetWall(wall + 1h);
  EXPECT_EQ(clock.Now() - steady, 1h);
  clock.SetWall(wall);  // the wall clock set back
  EXPECT_EQ(clock.WallNow(), wall);
  EXPECT_EQ(clock.Now() - steady, 1h);
}

}  // namespace
}  // namespace core
