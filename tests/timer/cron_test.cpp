// Cron expressions: parsing errors and next-activation tables (fixed times,
// month ends, leap years, both day fields, named zones across DST changes).
#include <gtest/gtest.h>

#include <cctz/civil_time.h>
#include <cctz/time_zone.h>

#include <atomic>
#include <new>
#include <system_error>
#include <thread>

#include "core/clock.h"
#include "logger/memory_sink.h"
#include "support/status_matchers.h"
#include "thread_limit.h"
#include "timer/cron.h"

namespace cron {
namespace {

using ::testing::Not;
using ::testing::StartsWith;
using testsupport::IsOk;
using testsupport::StatusIs;
// "2026-03-08 01:59:59" in `zone` as an instant.
Time At(const std::string& text, const std::string& zone) {
  cctz::time_zone tz;
  EXPECT_TRUE(cctz::load_time_zone(zone, &tz));
  std::chrono::system_clock::time_point tp;
  // A repeated local time is read as its first pass: 01:30:00 on 2026-11-01 in New York becomes
  // the -0400 instant. The hourly case below relies on this to expect the -0500 one next.
  EXPECT_TRUE(cctz::parse("%Y-%m-%d %H:%M:%S", text, tz, &tp)) << text;
  return tp;
}

std::string Show(Time t, const std::string& zone) {
  // Time::min() is how Next reports that no activation will come. For other times the %z offset
  // matters: it alone tells the two passes of a repeated hour apart.
  if (t == Time::min()) return "none";
  cctz::time_zone tz;
  cctz::load_time_zone(zone, &tz);
  return cctz::format("%Y-%m-%d %H:%M:%S %z", t, tz);
}

// `want` is the first activation strictly after `from`: in the first row 00:00:00 itself matches,
// yet the answer is 00:00:01. With "1 * MON" from Tuesday 2026-06-02, Monday the 8th comes before
// the next 1st and wins. For "@every 2000000h" the period is 83333 days and 8 hours, hence the
// 08:00:00 in 2254.
TEST(CronTest, NextActivation) {
  const struct {
    const char* expr;
    const char* zone;  // of `from` and of the expected text
    const char* from;
    const char* want;
  } cases[] = {
      {"TZ=UTC * * * * * *", "UTC", "2026-01-01 00:00:00", "2026-01-01 00:00:01 +0000"},
      {"TZ=UTC 0 */15 * * * *", "UTC", "2026-01-01 10:07:30", "2026-01-01 10:15:00 +0000"},
      {"TZ=UTC 30 5 10-12 * * *", "UTC", "2026-01-01 12:05:30", "2026-01-02 10:05:30 +0000"},
      {"TZ=UTC 0 0 0 31 * *", "UTC", "2026-04-01 00:00:00", "2026-05-31 00:00:00 +0000"},    // April has no 31st
      {"TZ=UTC 0 0 0 29 feb *", "UTC", "2026-01-01 00:00:00", "2028-02-29 00:00:00 +0000"},  // next leap year
      {"TZ=UTC 0 0 12 1 * MON", "UTC", "2026-06-02 00:00:00", "2026-06-08 12:00:00 +0000"},  // either day field
      {"TZ=UTC 0 0 12 * * mon-fri", "UTC", "2026-06-05 13:00:00", "2026-06-08 12:00:00 +0000"},
      {"TZ=UTC 0 0 0 * JAN,jul SUN", "UTC", "2026-02-01 00:00:00", "2026-07-05 00:00:00 +0000"},
      {"TZ=UTC @hourly", "UTC", "2026-01-01 10:00:00", "2026-01-01 11:00:00 +0000"},
      {"TZ=UTC @daily", "UTC", "2026-12-31 23:00:00", "2027-01-01 00:00:00 +0000"},
      {"TZ=UTC @weekly", "UTC", "2026-12-16 00:00:00", "2026-12-20 00:00:00 +0000"},
      {"TZ=UTC @monthly", "UTC", "2026-12-16 00:00:00", "2027-01-01 00:00:00 +0000"},
      {"TZ=UTC @yearly", "UTC", "2026-12-16 00:00:00", "2027-01-01 00:00:00 +0000"},
      {"@every 1500ms", "UTC", "2026-01-01 00:00:00", "2026-01-01 00:00:01 +0000"},  // rounded down
      {"@every 0.2s", "UTC", "2026-01-01 00:00:00", "2026-01-01 00:00:01 +0000"},    // at least 1 s
      {"@every 1m30s", "UTC", "2026-01-01 00:00:00", "2026-01-01 00:01:30 +0000"},
      {"@every 2000000h", "UTC", "2026-01-01 00:00:00", "2254-02-28 08:00:00 +0000"},
      {"@every 2100000h", "UTC", "2026-01-01 00:00:00", "none"},  // beyond the clock: never, not always
      {"@every 2562047h", "UTC", "2026-01-01 00:00:00", "none"},
      {"TZ=UTC 0 0 0 30 2 *", "UTC", "2026-01-01 00:00:00", "none"},  // never
      // New York, spring forward (02:00 -> 03:00 on 2026-03-08): the gap time runs at its end.
      {"CRON_TZ=America/New_York 0 30 2 * * *", "America/New_York", "2026-03-07 03:00:00", "2026-03-08 03:00:00 -0400"},
      {"CRON_TZ=America/New_York 0 30 2 * * *", "America/New_York", "2026-03-08 03:00:00", "2026-03-09 02:30:00 -0400"},
      // Fall back (02:00 -> 01:00 on 2026-11-01): a fixed time runs once...
      {"TZ=America/New_York 0 30 1 * * *", "America/New_York", "2026-11-01 00:00:00", "2026-11-01 01:30:00 -0400"},
      // ...an hourly schedule runs in both passes.
      {"TZ=America/New_York 0 30 * * * *", "America/New_York", "2026-11-01 01:30:00", "2026-11-01 01:30:00 -0500"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.expr) + " from " + c.from);
    auto s = Parse(c.expr);
    // Must be an ASSERT: the next line dereferences the Result, which holds no schedule after a
    // parse error. It also ends the whole table at the first row that does not parse.
    ASSERT_THAT(s, IsOk());
    EXPECT_EQ(Show((*s)->Next(At(c.from, c.zone)), c.zone), c.want);
  }
  // The fixed 01:30 does not run again in the repeated hour.
  auto daily = Parse("TZ=America/New_York 0 30 1 * * *");
  const Time first = (*daily)->Next(At("2026-11-01 00:00:00", "America/New_York"));
  // Asks again from the first answer, 01:30 -0400. One hour later the local clock shows 01:30 once
  // more, at -0500, and that instant has to be skipped for the next day's.
  EXPECT_EQ(Show((*daily)->Next(first), "America/New_York"), "2026-11-02 01:30:00 -0500");
}

TEST(CronTest, InvalidExpressions) {
  const struct {
    const char* expr;
    const char* error;
  } cases[] = {
      {"", "the schedule is empty"},
      {"* * * * *", "* * * * *: a schedule has 6 fields, seconds first; this one has 5"},
      {"60 * * * * *", "60: 60 is above the greatest value of the field, 59"},
      {"* * * 0 * *", "0: 0 is below the least value of the field, 1"},
      {"* * 5-2 * * *", "5-2: the range starts at 5, after its end 2"},
      {"*/0 * * * * *", "*/0: the step must be a positive number"},
      {"1-2-3 * * * * *", "1-2-3: more than one '-' in one range"},
      {"*/2/3 * * * * *", "*/2/3: more than one '/' in one field"},
      {"x * * * * *", "\"x\" is not a number"},
      {"* * * * foo *", "\"foo\" is not a number"},
      {"@fortnightly", "@fortnightly: unknown schedule name"},
      {"@every soon", "@every soon: "},
      {"TZ=Mars/Base * * * * * *", "unknown time zone Mars/Base"},
      {"150MS", "150MS: a schedule has 6 fields, seconds first; this one has 1"},
  };
  for (const auto& c : cases) {
    // Only the start of the message is compared, so a row may stop early: "@every soon: " leaves
    // open how the bad duration is described.
    EXPECT_THAT(Parse(c.expr), StatusIs(StartsWith(c.error))) << c.expr;
  }
}

TEST(CronTest, SchedulerRunsEntriesAndStops) {
  core::ManualClock clock;  // on a whole second
  // The job holds its own reference to the counter, and the test reads it after the scheduler is
  // gone.
  auto runs = std::make_shared<std::atomic<int>>(0);
  {
    Cron c(clock);
    ASSERT_THAT(c.AddJob("* * * * * *", [runs] { ++*runs; }), IsOk());
    // Five fields are refused, and the refused job must leave no entry behind: size() is still 1
    // at the end.
    EXPECT_THAT(c.AddJob("* * * * *", [] {}), Not(IsOk()));
    c.Start();
    // The scheduler has to be in its wait before the clock moves. Otherwise it could take its
    // starting time from the moved clock, and the due times below would shift.
    ASSERT_TRUE(clock.AwaitWaits(1));
    clock.Advance(std::chrono::milliseconds(999));  // not yet due: a run now would add one more below
    clock.Advance(std::chrono::milliseconds(1));
    ASSERT_TRUE(clock.AwaitWaits(2));
    clock.Advance(std::chrono::seconds(1));
    ASSERT_TRUE(clock.AwaitWaits(3));
    c.Stop();
    // Five more seconds would bring further runs if Stop had not ended the schedule.
    clock.Advance(std::chrono::seconds(5));
    EXPECT_EQ(c.size(), 1u);  // entries are kept
  }                           // the scheduler's end waits for its runs
  // One run at 1 s and one at 2 s; an early run at 999 ms or a run after Stop would raise the
  // count.
  EXPECT_EQ(runs->load(), 2);
}

bool Logged(logger::testing::MemorySink& sink, const std::string& text) {
  // Matches anywhere in a record, so callers pass a fragment of its JSON with the quotes included.
  for (const auto& r : sink.records()) {
    if (r.find(text) != std::string::npos) return true;
  }
  return false;
}

TEST(CronTest, RunsThatThrowFailWithAnErrorLineAndTheScheduleGoesOn) {
  auto sink = std::make_shared<logger::testing::MemorySink>();
  // Set before the scheduler starts, so that the error lines of its runs land in `sink`, where the
  // checks at the end look for them.
  logger::SetDefault(logger::testing::MakeLogger(sink, true));
  core::ManualClock clock;
  auto runs = std::make_shared<std::atomic<int>>(0);
  {
    Cron c(clock);
    ASSERT_THAT(c.AddJob("* * * * * *",
                         [runs] {
                           // Run 1 is odd and throws bad_alloc, run 2 is even and throws
                           // system_error. That run 2 happens at all shows that the first
                           // exception did not end the schedule.
                           if (++*runs % 2 == 1) throw std::bad_alloc();
                           throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
                         }),
                IsOk());
    c.Start();
    for (uint64_t wait = 1; wait <= 2; ++wait) {
      ASSERT_TRUE(clock.AwaitWaits(wait));
      clock.Advance(std::chrono::seconds(1));
    }
    // A third wait shows that the scheduler also went on after the second activation.
    ASSERT_TRUE(clock.AwaitWaits(3));
  }
  EXPECT_EQ(runs->load(), 2);
  EXPECT_TRUE(Logged(*sink, "\"msg\":\"定时任务执行失败, std::bad_alloc\""));
  // The expected text stops inside the system's message for the error code, so it has no closing
  // quote.
  EXPECT_TRUE(Logged(*sink, "\"msg\":\"定时任务执行失败, Resource temporarily"));
}

TEST(CronTest, ARunWithoutAThreadFailsWithAnErrorLine) {
  if (!timertest::kCanLimitAddressSpace) GTEST_SKIP() << "address-space limits do not work under sanitizers";
  // In this style the child runs the test binary afresh, so it starts without the parent's threads
  // and reads the environment variable set on the next line, which therefore has to come before
  // EXPECT_EXIT.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  timertest::NoThreadStackCacheInChildren();
  // The child reports by exit code: 0 for two failures logged, 3 when the limit could not be set,
  // 4 when the lines did not come in time. Start precedes the limit because the scheduler's own
  // thread needs a stack too; only threads started later fail. This Cron is given no manual clock,
  // so the two activations take real seconds, within the 30 s bound of Eventually.
  EXPECT_EXIT(
      {
        auto sink = std::make_shared<logger::testing::MemorySink>();
        logger::SetDefault(logger::testing::MakeLogger(sink, true));
        Cron c;
        auto runs = std::make_shared<std::atomic<int>>(0);
        (void)c.AddJob("* * * * * *", [runs] { ++*runs; });
        c.Start();
        if (!timertest::NoRoomForThreadStacks()) std::_Exit(3);
        // Two failed activations: the scheduler itself lives on.
        const bool logged = timertest::Eventually([&] {
          // Counted afresh at each poll, since every poll reads all records again; a matching
          // record adds one.
          int n = 0;
          for (const auto& r : sink->records()) n += r.find("定时任务启动失败, ") != std::string::npos;
          return n >= 2;
        });
        c.Stop();
        std::_Exit(logged ? 0 : 4);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace cron
