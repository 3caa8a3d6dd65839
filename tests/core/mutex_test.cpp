// The annotated locks: they exclude as std::mutex and std::shared_mutex do,
// and a scoped lock's Native() serves condition-variable and clock waits.
#include "core/mutex.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

#include "core/clock.h"

namespace core {
namespace {

using namespace std::chrono_literals;

// Runs `f` on another thread and returns its result: a try-lock from a thread
// that does not hold anything.
template <typename F>
bool FromOtherThread(F f) {
  bool result = false;
  std::thread t([&] { result = f(); });
  t.join();
  return result;
}

TEST(MutexTest, AScopedLockExcludesOthersUntilItLetsGo) {
  Mutex mu;
  auto tryLock = [&] {
    if (!mu.TryLock()) return false;
    mu.Unlock();
    return true;
  };
  {
    MutexLock lk(mu);
    EXPECT_FALSE(FromOtherThread(tryLock));
    lk.Unlock();
    EXPECT_TRUE(FromOtherThread(tryLock));
    lk.Lock();
    EXPECT_FALSE(FromOtherThread(tryLock));
    EXPECT_TRUE(lk.Native().owns_lock());
  }
  EXPECT_TRUE(FromOtherThread(tryLock));
}

TEST(MutexTest, ReadersShareAndAWriterIsAlone) {
  SharedMutex mu;
  auto tryRead = [&] {
    if (!mu.TryLockShared()) return false;
    mu.UnlockShared();
    return true;
  };
  auto tryWrite = [&] {
    if (!mu.TryLock()) return false;
    mu.Unlock();
    return true;
  };
  {
    ReaderLock r(mu);
    EXPECT_TRUE(FromOtherThread(tryRead));
    EXPECT_FALSE(FromOtherThread(tryWrite));
  }
  {
    WriterLock w(mu);
    EXPECT_FALSE(FromOtherThread(tryRead));
    EXPECT_FALSE(FromOtherThread(tryWrite));
  }
  EXPECT_TRUE(FromOtherThread(tryWrite));
}

// A waiter on the lock's Native() lets the mutex go while it waits (else the
// notifier could never set the flag) and holds it again when the wait ends.
TEST(MutexTest, WaitsThroughNativeLetTheMutexGoAndTakeItBack) {
  struct Case {
    const char* name;
    bool manualClock;
  };
  for (const Case& c : {Case{"system clock", false}, Case{"manual clock", true}}) {
    SCOPED_TRACE(c.name);
    ManualClock manual;
    Clock& clock = c.manualClock ? static_cast<Clock&>(manual) : SystemClock();
    Mutex mu;
    std::condition_variable cv;
    bool ready = false;  // with mu
    bool result = false;
    bool heldAfter = false;
    std::thread waiter([&] {
      MutexLock lk(mu);
      result = clock.WaitUntil(lk.Native(), cv, clock.Now() + 1h, [&] { return ready; });
      heldAfter = lk.Native().owns_lock();
    });
    if (c.manualClock) {
      EXPECT_TRUE(manual.AwaitWaits(1));
    }
    {
      MutexLock lk(mu);
      ready = true;
    }
    cv.notify_all();
    waiter.join();
    EXPECT_TRUE(result);
    EXPECT_TRUE(heldAfter);
  }
}

}  // namespace
}  // namespace core
