#include "core/context.h"

#include <gtest/gtest.h>

#include <thread>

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
  auto [ctx, cancel] =
      Context::Background().WithTimeout(std::chrono::milliseconds(20));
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

}  // namespace
}  // namespace core
