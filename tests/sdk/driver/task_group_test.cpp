// The bounded task group: room, failures inside tasks and thread creation,
// and the wait at close.
#include "sdk/driver/task_group.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "support/gate.h"
#include "support/wait.h"

namespace sdk {
namespace {

using namespace std::chrono_literals;

TEST(TaskGroupTest, RefusesBeyondItsLimitAndGivesRoomBack) {
  TaskGroup g(2);
  testsupport::Gate gate;
  std::atomic<int> ran{0};
  auto a = g.TryReserve();
  auto b = g.TryReserve();
  ASSERT_TRUE(a && b);
  EXPECT_FALSE(g.TryReserve()) << "a third reservation beyond the limit";
  ASSERT_TRUE(std::move(*a)
                  .Launch([&] {
                    gate.Wait();
                    ++ran;
                  })
                  .ok());
  EXPECT_FALSE(g.TryReserve()) << "a launched task still holds its room";
  b.reset();  // never launched: its room comes back
  EXPECT_EQ(g.active(), 1u);
  auto c = g.TryReserve();
  ASSERT_TRUE(c);
  ASSERT_TRUE(std::move(*c)
                  .Launch([&] {
                    gate.Wait();
                    ++ran;
                  })
                  .ok());
  EXPECT_FALSE(g.TryReserve());
  gate.Open();
  g.Close();
  EXPECT_EQ(ran.load(), 2);
  EXPECT_EQ(g.active(), 0u);
  EXPECT_FALSE(g.TryReserve()) << "a closed group takes no more work";
}

TEST(TaskGroupTest, TaskThatThrowsStillFinishes) {
  const struct {
    const char* name;
    std::function<void()> task;
    std::string escaped;
  } cases[] = {
      {"error", [] { throw std::runtime_error("boom"); }, "boom"},
      {"out of memory", [] { throw std::bad_alloc(); }, "std::bad_alloc"},
      {"not an exception", [] { throw 42; }, "未知异常"},
  };
  for (const auto& c : cases) {
    std::promise<std::string> seen;
    auto got = seen.get_future();
    {
      TaskGroup g(1, [&](std::string_view what) { seen.set_value(std::string(what)); });
      auto slot = g.TryReserve();
      ASSERT_TRUE(slot) << c.name;
      ASSERT_TRUE(std::move(*slot).Launch(c.task).ok()) << c.name;
      ASSERT_EQ(got.wait_for(30s), std::future_status::ready) << c.name;
      EXPECT_EQ(got.get(), c.escaped) << c.name;
      // The room comes back: the group is usable after the failure.
      std::optional<TaskGroup::Slot> next;
      ASSERT_TRUE(testsupport::Eventually([&] { return (next = g.TryReserve()).has_value(); })) << c.name;
    }  // the destructor returns: no count was left behind
  }
}

TEST(TaskGroupTest, ThreadThatCannotStartFailsOnlyThatTask) {
  const struct {
    const char* name;
    std::function<std::thread(TaskGroup::Task)> starter;
    std::string want;
  } cases[] = {
      {"no more threads",
       [](TaskGroup::Task) -> std::thread {
         throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again), "thread");
       },
       "启动处理线程失败: thread: Resource temporarily unavailable"},
      {"out of memory", [](TaskGroup::Task) -> std::thread { throw std::bad_alloc(); },
       "启动处理线程失败: std::bad_alloc"},
  };
  for (const auto& c : cases) {
    std::atomic<bool> fail{true};
    TaskGroup g(1, {}, [&](TaskGroup::Task t) { return fail ? c.starter(std::move(t)) : std::thread(std::move(t)); });
    auto slot = g.TryReserve();
    ASSERT_TRUE(slot) << c.name;
    bool ran = false;
    const core::Status st = std::move(*slot).Launch([&] { ran = true; });
    EXPECT_EQ(st.message(), c.want) << c.name;
    EXPECT_EQ(g.active(), 0u) << c.name;
    fail = false;
    auto again = g.TryReserve();
    ASSERT_TRUE(again) << c.name;
    ASSERT_TRUE(std::move(*again).Launch([&] { ran = true; }).ok()) << c.name;
    g.Close();
    EXPECT_TRUE(ran) << c.name;
  }
}

TEST(TaskGroupTest, CloseWaitsForTasksAndWhatTheyHold) {
  auto held = std::make_shared<int>(7);
  std::weak_ptr<int> watch = held;
  testsupport::Gate gate;
  std::atomic<int> done{0};
  // Room for one more than the tasks: a reservation refused with room left
  // shows that Close has begun.
  constexpr int kTasks = 8;
  TaskGroup g(kTasks + 1);
  for (int i = 0; i < kTasks; ++i) {
    auto slot = g.TryReserve();
    ASSERT_TRUE(slot);
    ASSERT_TRUE(std::move(*slot)
                    .Launch([&gate, &done, held] {
                      gate.Wait();
                      // Work that takes a while, so that a Close that did not
                      // wait would return before it ends.
                      std::this_thread::sleep_for(5ms);
                      ++done;
                    })
                    .ok());
  }
  held.reset();
  // The tasks go on once every one of them is held at the gate and Close is
  // waiting for them.
  bool at_gate = false;
  bool closing = false;
  std::thread opener([&] {
    at_gate = gate.AwaitWaiting(kTasks);
    closing = testsupport::Eventually([&] { return !g.TryReserve(); });
    gate.Open();
  });
  g.Close();
  opener.join();
  EXPECT_TRUE(at_gate);
  EXPECT_TRUE(closing);
  EXPECT_EQ(done.load(), kTasks);
  EXPECT_TRUE(watch.expired()) << "a task's captured state outlived Close";
}

TEST(TaskGroupTest, ManyShortTasksLeaveNoThreadsBehind) {
  TaskGroup g(4);
  std::atomic<int> ran{0};
  for (int i = 0; i < 400; ++i) {
    std::optional<TaskGroup::Slot> slot;
    while (!(slot = g.TryReserve())) std::this_thread::yield();
    ASSERT_TRUE(std::move(*slot).Launch([&] { ++ran; }).ok());
  }
  g.Close();
  EXPECT_EQ(ran.load(), 400);
}

}  // namespace
}  // namespace sdk
