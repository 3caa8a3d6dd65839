// Schedule texts and the millisecond job timer (real time, generous bounds).
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "logger/memory_sink.h"
#include "thread_limit.h"
#include "timer/jobtimer.h"

namespace jobtimer {
namespace {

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
      {"@every\t150ms", 0, "无效的执行周期表达式, 请使用 '@every 150ms' 或 '150ms', \"@every\t150\" is not a decimal integer"},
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
      ASSERT_FALSE(r.ok()) << c.text;
      EXPECT_EQ(r.status().message().rfind(c.error, 0), 0u) << c.text << ": " << r.status().message();
      continue;
    }
    ASSERT_TRUE(r.ok()) << c.text << ": " << r.status().message();
    EXPECT_EQ(r->ms, c.ms) << c.text;
    EXPECT_EQ(r->isMs, c.ms > 0) << c.text;
  }
}

// What a job's runs record. Shared with the job: Clear does not wait for a
// run in progress, which may end after the test body.
struct Record {
  std::atomic<int> runs{0}, active{0}, maxActive{0};
  std::mutex mu;
  std::vector<std::chrono::steady_clock::time_point> starts;
};

TEST(JobTimerTest, RunsNeverOverlapAndOneMissedTickIsKept) {
  auto sink = std::make_shared<logger::testing::MemorySink>();
  logger::SetDefault(logger::testing::MakeLogger(sink, true, {}, logger::DebugLevel));
  Timer t;
  auto rec = std::make_shared<Record>();
  const auto begin = std::chrono::steady_clock::now();
  ASSERT_TRUE(t.AddFunc(100ms, [rec] {
    const int a = ++rec->active;
    rec->maxActive = std::max(rec->maxActive.load(), a);
    {
      std::lock_guard lk(rec->mu);
      rec->starts.push_back(std::chrono::steady_clock::now());
    }
    if (++rec->runs == 1) std::this_thread::sleep_for(350ms);  // three periods and a half
    --rec->active;
  }).ok());
  std::this_thread::sleep_for(700ms);
  t.Clear();
  // Ticks at 100, 200, ... ms; the first run lasts until ~450 ms. Then one
  // kept tick runs at once and the grid resumes (500, 600): never a burst of
  // the three ticks missed during the long run.
  EXPECT_GE(rec->runs.load(), 2);
  EXPECT_LE(rec->runs.load(), 5);
  EXPECT_EQ(rec->maxActive.load(), 1);
  std::lock_guard lk(rec->mu);
  ASSERT_GE(rec->starts.size(), 2u);
  EXPECT_GE(rec->starts[0] - begin, 95ms);                // first run one period after AddFunc
  EXPECT_LT(rec->starts[1] - rec->starts[0], 395ms);  // the kept tick: right after the long run, not at the next grid tick
}

TEST(JobTimerTest, ClearStopsJobsAndLogs) {
  auto sink = std::make_shared<logger::testing::MemorySink>();
  logger::SetDefault(logger::testing::MakeLogger(sink, true, {}, logger::DebugLevel));
  Timer t;
  auto rec = std::make_shared<Record>();
  std::atomic<int>& runs = rec->runs;
  const std::string id = t.AddFunc(20ms, [rec] {
    ++rec->runs;
    throw std::runtime_error("bad run");
  }).value();
  EXPECT_EQ(id.size(), 36u);
  for (int i = 0; i < 300 && runs.load() < 2; ++i) std::this_thread::sleep_for(10ms);
  t.Clear();
  EXPECT_EQ(t.size(), 0u);
  std::this_thread::sleep_for(100ms);
  const int after = runs.load();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(runs.load(), after);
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
  Timer t;
  auto runs = std::make_shared<std::atomic<int>>(0);
  // The longest period parseTimer accepts, in nanoseconds: added to the clock
  // it must not wrap into the past.
  ASSERT_TRUE(t.AddFunc(std::chrono::milliseconds(9223372036854), [runs] { ++*runs; }).ok());
  auto control = std::make_shared<std::atomic<int>>(0);
  ASSERT_TRUE(t.AddFunc(20ms, [control] { ++*control; }).ok());
  // A wrapped tick would run at once and without pause: by the time the
  // control job ran five times it would have run many times.
  EXPECT_TRUE(timertest::Eventually([&] { return control->load() >= 5; }));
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
