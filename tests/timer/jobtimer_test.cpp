// Schedule texts and the millisecond job timer, timed by a manual clock.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "logger/memory_sink.h"
#include "support/status_matchers.h"
#include "thread_limit.h"
#include "timer/jobtimer.h"

namespace jobtimer {
namespace {

using ::testing::StartsWith;
using testsupport::IsOk;
using testsupport::StatusIs;
using namespace std::chrono_literals;

TEST(ParseTimerTest, Table) {
  const struct {
    const char* text;
    int64_t ms;  // -1: a cron expression
    const char* error;
  } cases[] = {
      {"150ms", 150, ""},
      {"  150ms \t", 150, ""},
      {"@every 150ms", 150, ""},
      {"@every   150ms", 150, ""},
      {"00150ms", 150, ""},
      {"@every\t150ms", 0,
       "无效的执行周期表达式, 请使用 '@every 150ms' 或 '150ms', \"@every\t150\" is not a decimal integer"},
      {"0ms", 0, "无效的执行周期表达式, 周期必须大于 0ms"},
      {"@every 0ms", 0, "无效的执行周期表达式, 周期必须大于 0ms"},
      {"99999999999999999999ms", 0,
       "无效的执行周期表达式, 请使用 '@every 150ms' 或 '150ms', \"99999999999999999999\" does not fit a 64-bit "
       "integer"},
      {"9223372036855ms", 0, "无效的执行周期表达式, 周期 9223372036855ms 超出范围"},
      {"150MS", -1, ""},
      {"@every 2s", -1, ""},
      {"@every 0.5s", -1, ""},
      {"*/5 * * * * *", -1, ""},
  };
  for (const auto& c : cases) {
    auto r = parseTimer(c.text);
    if (*c.error != '\0') {
      EXPECT_THAT(r, StatusIs(StartsWith(c.error))) << c.text;
      continue;
    }
    ASSERT_THAT(r, IsOk()) << c.text;
    EXPECT_EQ(r->ms, c.ms) << c.text;
    EXPECT_EQ(r->is_ms, c.ms > 0) << c.text;
  }
}

// What a job's runs record. Shared with the job: Clear does not wait for a
// run in progress, which may end after the test body.
TEST(JobTimerTest, RunsNeverOverlapAndOneMissedTickIsKept) {
  core::ManualClock clock;
  const auto begin = clock.Now();
  std::mutex mu;
  std::vector<std::chrono::nanoseconds> starts;  // since `begin`
  std::atomic<int> active{0}, maxActive{0};
  {
    Timer t(clock);
    ASSERT_THAT(t.AddFunc(100ms,
                          [&] {
                            const int a = ++active;
                            maxActive = std::max(maxActive.load(), a);
                            bool first = false;
                            {
                              std::lock_guard lk(mu);
                              starts.push_back(clock.Now() - begin);
                              first = starts.size() == 1;
                            }
                            if (first) clock.Advance(350ms);  // a run of three periods and a half
                            --active;
                          }),
                IsOk());
    const auto seen = [&] {
      std::lock_guard lk(mu);
      return starts;
    };
    ASSERT_TRUE(clock.AwaitWaits(1));  // waiting for the first tick
    clock.Advance(99ms);
    clock.Advance(1ms);
    // The first run lasts until 450 ms. One of the three ticks missed meanwhile
    // is kept and runs at once; then the grid resumes (500 ms), never a burst.
    ASSERT_TRUE(clock.AwaitWaits(2));
    EXPECT_EQ(seen(), (std::vector<std::chrono::nanoseconds>{100ms, 450ms}));
    clock.Advance(49ms);
    clock.Advance(1ms);
    ASSERT_TRUE(clock.AwaitWaits(3));
    EXPECT_EQ(seen(), (std::vector<std::chrono::nanoseconds>{100ms, 450ms, 500ms}));
  }
  EXPECT_EQ(maxActive.load(), 1);
}

TEST(JobTimerTest, ClearStopsJobsAndLogs) {
  auto sink = std::make_shared<logger::testing::MemorySink>();
  logger::SetDefault(logger::testing::MakeLogger(sink, true, {}, logger::DebugLevel));
  core::ManualClock clock;
  std::atomic<int> runs{0};
  std::string id;
  {
    Timer t(clock);
    id = t.AddFunc(20ms, [&] {
            ++runs;
            throw std::runtime_error("bad run");
          }).value();
    EXPECT_EQ(id.size(), 36u);
    ASSERT_TRUE(clock.AwaitWaits(1));
    clock.Advance(20ms);
    ASSERT_TRUE(clock.AwaitWaits(2));
    clock.Advance(20ms);
    ASSERT_TRUE(clock.AwaitWaits(3));
    t.Clear();
    EXPECT_EQ(t.size(), 0u);
    clock.Advance(1s);
  }  // the timer's end waits for the job's thread: no run can come later
  EXPECT_EQ(runs.load(), 2);
  bool panic = false, stop = false, doJob = false;
  for (const auto& r : sink->records()) {
    if (r.find(id) == std::string::npos) continue;
    panic |= r.find("\"msg\":\"job panic:bad run\"") != std::string::npos;
    stop |= r.find("\"msg\":\"stop job\"") != std::string::npos;
    doJob |= r.find("\"msg\":\"do job\"") != std::string::npos;
  }
  EXPECT_TRUE(panic);
  EXPECT_TRUE(stop);
  EXPECT_TRUE(doJob);
}

TEST(JobTimerTest, PeriodsOfCenturiesNeverFire) {
  core::ManualClock clock;
  Timer t(clock);
  auto runs = std::make_shared<std::atomic<int>>(0);
  // The longest period parseTimer accepts, in nanoseconds: added to the clock
  // it must not wrap into the past.
  ASSERT_THAT(t.AddFunc(std::chrono::milliseconds(9223372036854), [runs] { ++*runs; }), IsOk());
  auto control = std::make_shared<std::atomic<int>>(0);
  ASSERT_THAT(t.AddFunc(20ms, [control] { ++*control; }), IsOk());
  ASSERT_TRUE(clock.AwaitWaits(2));
  // A wrapped tick would run at once and without pause.
  for (int i = 1; i <= 5; ++i) {
    clock.Advance(20ms);
    ASSERT_TRUE(timertest::Eventually([&] { return control->load() >= i; }));
  }
  EXPECT_EQ(runs->load(), 0);
  t.Clear();
}

TEST(JobTimerTest, AJobWithoutAThreadIsAnErrorValue) {
  if (!timertest::kCanLimitAddressSpace) GTEST_SKIP() << "address-space limits do not work under sanitizers";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  timertest::NoThreadStackCacheInChildren();
  EXPECT_EXIT(
      {
        Timer t;
        if (!timertest::NoRoomForThreadStacks()) std::_Exit(3);
        auto id = t.AddFunc(10ms, [] {});
        const bool failed = !id.ok() && id.status().message().rfind("定时任务启动失败, ", 0) == 0;
        std::_Exit(failed && t.size() == 0 ? 0 : 4);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace jobtimer
