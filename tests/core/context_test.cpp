/*
 * Checks Context as a carrier of typed fields and of stop signals. With derives a context holding
 * one more field, Child and ChildFor derive one with its own stop function, and Detached keeps the
 * fields but drops stop and deadline. WaitFor ties these together: it returns true when a stop or
 * deadline ended the pause and false when the full time passed. Threads in these tests are joined
 * before the values they write are read.
 */
#include "core/context.h"

#include "core/clock.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace core {
namespace {

// The struct type itself is the key, and its nested Value names the type of the stored field.
struct KeyA {
  using Value = std::string;
};
struct KeyB {
  using Value = int;
};

TEST(ContextTest, FieldsAreTypedAndInherited) {
  const Context root;
  const Context a = root.With<KeyA>("a");
  const Context b = a.With<KeyB>(7);
  // With returns a new context, so the root still lacks the field and Find answers with a null
  // pointer.
  EXPECT_EQ(root.Find<KeyA>(), nullptr);
  ASSERT_NE(b.Find<KeyA>(), nullptr);
  EXPECT_EQ(*b.Find<KeyA>(), "a");
  EXPECT_EQ(*b.Find<KeyB>(), 7);
  // A child's field shadows the parent's without changing it.
  const Context a2 = b.With<KeyA>("a2");
  EXPECT_EQ(*a2.Find<KeyA>(), "a2");
  EXPECT_EQ(*b.Find<KeyA>(), "a");
  // Detaching keeps the fields.
  EXPECT_EQ(*a2.Detached().Find<KeyB>(), 7);
}

TEST(ContextTest, StopReachesDescendantsNotAncestors) {
  auto [parent, stop_parent] = Context().Child();
  auto [child, stop_child] = parent.Child();
  const Context grandchild = child.With<KeyB>(1);
  const Context detached = child.Detached();
  // Stops the middle of the chain: the grandchild made by With follows, while the parent and the
  // context detached beforehand do not.
  stop_child();
  EXPECT_TRUE(child.Stopped());
  EXPECT_TRUE(grandchild.Stopped());
  EXPECT_FALSE(parent.Stopped());
  EXPECT_FALSE(detached.Stopped());

  auto [other, stop_other] = parent.Child();
  stop_parent();
  // Its own stop function was never called, so the signal can only have come from the parent.
  EXPECT_TRUE(other.Stopped());
  (void)stop_other;
  // A child made after the stop starts stopped.
  auto [late, stop_late] = parent.Child();
  EXPECT_TRUE(late.Stopped());
  (void)stop_late;
}

TEST(ContextTest, DeadlineEndsWaitAndIsInherited) {
  auto [ctx, stop] = Context().ChildFor(std::chrono::milliseconds(20));
  auto [child, stop_child] = ctx.ChildFor(std::chrono::hours(1));
  // The child asked for an hour but is held to the parent's 20 ms.
  EXPECT_EQ(child.Deadline(), ctx.Deadline());  // never later than the parent's
  EXPECT_FALSE(ctx.Detached().Deadline().has_value());
  // The 30 seconds are only an upper limit: reaching it would return false, so true shows that the
  // inherited deadline ended the wait.
  EXPECT_TRUE(child.WaitFor(std::chrono::seconds(30)));
  EXPECT_TRUE(ctx.Stopped());
  stop();
  stop_child();
}

TEST(ContextTest, WaitForWakesOnStopFromAnotherThread) {
  auto [ctx, stop] = Context().Child();
  // The thread gets its own copy of the stop function. The stop may come before or during the
  // wait, and the result must be true either way.
  std::thread t([s = stop] { s(); });
  EXPECT_TRUE(ctx.WaitFor(std::chrono::seconds(30)));
  t.join();
  auto [idle, stop_idle] = Context().Child();
  EXPECT_FALSE(idle.WaitFor(std::chrono::milliseconds(1)));
  stop_idle();
}

// A pause measured on an injected clock: it lasts exactly as long as that
// clock says, and a stop or the (real) deadline still end it early.
TEST(ContextTest, PauseOnAnInjectedClock) {
  using namespace std::chrono_literals;
  enum class Ender { kClock, kStop, kDeadline };
  struct Case {
    const char* name;
    bool stoppable;
    Ender ender;
    bool want;
  };
  const Case cases[] = {
      {"unstoppable, the clock moves", false, Ender::kClock, false},
      {"stoppable, the clock moves", true, Ender::kClock, false},
      {"stopped from another thread", true, Ender::kStop, true},
      {"deadline passes", true, Ender::kDeadline, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ManualClock clock;
    // Stays a plain root context in the unstoppable case, where only the clock can end the pause.
    Context ctx;
    Context::StopFn stop = [] {};
    if (c.ender == Ender::kDeadline) {
      Context::Stoppable s = Context().ChildFor(20ms);
      ctx = s.context;
      stop = s.stop;
    } else if (c.stoppable) {
      Context::Stoppable s = Context().Child();
      ctx = s.context;
      stop = s.stop;
    }
    const auto start = clock.Now();
    // Starts as the wrong answer, so the check fails unless the waiter really stores its result.
    bool got = !c.want;
    std::thread waiter([&] { got = ctx.WaitFor(1h, clock); });
    // The wait must have begun before the clock moves; otherwise its hour would be counted from
    // the later time and the moves below would not end it.
    ASSERT_TRUE(clock.AwaitWaits(1));
    EXPECT_EQ(clock.LatestWaitLength(), 1h);
    if (c.ender == Ender::kClock) {
      // The two moves add up to the full hour; the first alone leaves a minute of the pause.
      clock.Advance(59min);
      clock.Advance(1min);
    } else if (c.ender == Ender::kStop) {
      stop();
    }  // a deadline needs nobody
    waiter.join();
    EXPECT_EQ(got, c.want);
    // A pause that simply ran out leaves the context unstopped, while a stop or deadline shows in
    // both results.
    EXPECT_EQ(ctx.Stopped(), c.want);
    if (c.ender != Ender::kClock) {
      EXPECT_EQ(clock.Now(), start) << "ended without the clock moving";
    }
    // In the kStop case this is a second call, which must do no harm; in the unstoppable case it
    // is the empty function.
    stop();
  }
}

TEST(ContextTest, PauseOnTheSystemClockIsTheTimedPause) {
  auto [ctx, stop] = Context().Child();
  EXPECT_FALSE(ctx.WaitFor(std::chrono::milliseconds(1), SystemClock()));
  std::thread t([s = stop] { s(); });
  // Against a wait of one hour, a true result can only come from the other thread's stop.
  EXPECT_TRUE(ctx.WaitFor(std::chrono::hours(1), SystemClock()));
  t.join();
}

}  // namespace
}  // namespace core
