#include "core/context.h"

#include "core/clock.h"

#include <gtest/gtest.h>

#include <thread>
#include <tuple>

namespace core {
namespace {

struct KeyA {};
struct KeyB {};

TEST(ContextTest, ValuesAreTypedAndInherited) {
  const Context root = Context::Background();
  const Context a = root.WithValue<KeyA>(std::string("a"));
  const Context b = a.WithValue<KeyB>(7);
  EXPECT_EQ(root.Value<KeyA>(), nullptr);
  ASSERT_NE((b.ValueAs<KeyA, std::string>()), nullptr);
  EXPECT_EQ(*((b.ValueAs<KeyA, std::string>())), "a");
  EXPECT_EQ(*(b.ValueAs<KeyB, int>()), 7);
  // A value of another type under the key counts as absent.
  EXPECT_EQ((b.ValueAs<KeyB, std::string>()), nullptr);
  // A child's value shadows the parent's without changing it.
  const Context a2 = b.WithValue<KeyA>(std::string("a2"));
  EXPECT_EQ(*(a2.ValueAs<KeyA, std::string>()), "a2");
  EXPECT_EQ(*((b.ValueAs<KeyA, std::string>())), "a");
}

TEST(ContextTest, CancelReachesDescendantsNotAncestors) {
  auto [parent, cancel_parent] = Context::Background().WithCancel();
  auto [child, cancel_child] = parent.WithCancel();
  const Context grandchild = child.WithValue<KeyA>(1);
  cancel_child();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(grandchild.Done());
  EXPECT_FALSE(parent.Done());
  EXPECT_EQ(child.Err().message(), "context canceled");

  auto [other, cancel_other] = parent.WithCancel();
  cancel_parent();
  EXPECT_TRUE(other.Done());
  (void)cancel_other;
  // A child made after the cancellation starts cancelled.
  auto [late, cancel_late] = parent.WithCancel();
  EXPECT_TRUE(late.Done());
  (void)cancel_late;
}

TEST(ContextTest, DeadlineEndsWaitAndIsInherited) {
  auto [ctx, cancel] = Context::Background().WithTimeout(std::chrono::milliseconds(20));
  auto [child, cancel_child] = ctx.WithTimeout(std::chrono::hours(1));
  EXPECT_EQ(child.Deadline(), ctx.Deadline());  // never later than the parent's
  EXPECT_TRUE(child.WaitFor(std::chrono::seconds(30)));
  EXPECT_TRUE(ctx.Done());
  EXPECT_EQ(ctx.Err().message(), "context deadline exceeded");
  cancel();
  cancel_child();
}

TEST(ContextTest, WaitForWakesOnCancelFromAnotherThread) {
  auto [ctx, cancel] = Context::Background().WithCancel();
  std::thread t([c = cancel] { c(); });
  EXPECT_TRUE(ctx.WaitFor(std::chrono::seconds(30)));
  t.join();
  auto [idle, cancel_idle] = Context::Background().WithCancel();
  EXPECT_FALSE(idle.WaitFor(std::chrono::milliseconds(1)));
  cancel_idle();
}

// A pause measured on an injected clock: it lasts exactly as long as that
// clock says, and cancellation or the (real) deadline still end it early.
TEST(ContextTest, PauseOnAnInjectedClock) {
  using namespace std::chrono_literals;
  enum class Ender { kClock, kCancel, kDeadline };
  struct Case {
    const char* name;
    bool cancellable;
    Ender ender;
    bool want;
    const char* err;
  };
  const Case cases[] = {
      {"uncancellable, the clock moves", false, Ender::kClock, false, ""},
      {"cancellable, the clock moves", true, Ender::kClock, false, ""},
      {"cancelled from another thread", true, Ender::kCancel, true, "context canceled"},
      {"deadline passes", true, Ender::kDeadline, true, "context deadline exceeded"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ManualClock clock;
    Context ctx = Context::Background();
    Context::CancelFunc cancel = [] {};
    if (c.ender == Ender::kDeadline) {
      std::tie(ctx, cancel) = Context::Background().WithTimeout(20ms);
    } else if (c.cancellable) {
      std::tie(ctx, cancel) = Context::Background().WithCancel();
    }
    const auto start = clock.Now();
    bool got = !c.want;
    std::thread waiter([&] { got = ctx.WaitFor(1h, clock); });
    ASSERT_TRUE(clock.AwaitWaits(1));
    EXPECT_EQ(clock.LatestWaitLength(), 1h);
    if (c.ender == Ender::kClock) {
      clock.Advance(59min);
      clock.Advance(1min);
    } else if (c.ender == Ender::kCancel) {
      cancel();
    }  // a deadline needs nobody
    waiter.join();
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(ctx.Err().message(), c.err);
    if (c.ender != Ender::kClock) {
      EXPECT_EQ(clock.Now(), start) << "ended without the clock moving";
    }
    cancel();
  }
}

TEST(ContextTest, PauseOnTheSystemClockIsTheTimedPause) {
  auto [ctx, cancel] = Context::Background().WithCancel();
  EXPECT_FALSE(ctx.WaitFor(std::chrono::milliseconds(1), SystemClock()));
  std::thread t([c = cancel] { c(); });
  EXPECT_TRUE(ctx.WaitFor(std::chrono::hours(1), SystemClock()));
  t.join();
}

}  // namespace
}  // namespace core
