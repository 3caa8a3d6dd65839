// Fuzz target: schedule texts - the timer's schedule reading (millisecond
// periods or cron) and cron expressions with descriptors, zones and
// "@every" durations. A schedule that parses must give activations strictly
// after the time asked about, or none.
#include <chrono>
#include <cstdint>
#include <string>

#include "check.h"
#include "timer/cron.h"
#include "timer/jobtimer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);

  auto timer = jobtimer::parseTimer(text);
  if (timer.ok()) {
    FUZZ_CHECK(timer->is_ms == (timer->ms > 0));
    FUZZ_CHECK(timer->is_ms || timer->ms == -1);
    // A period the job timer can hold in nanoseconds.
    FUZZ_CHECK(timer->ms <= INT64_MAX / 1000000);
  }

  auto schedule = cron::Parse(text);
  if (schedule.ok()) {
    using namespace std::chrono;
    // A few instants: the epoch, around now, a DST change, far ahead.
    const cron::Time starts[] = {cron::Time(),
                                 cron::Time(seconds(1798761599)),  // 2026-12-31 23:59:59 UTC
                                 cron::Time(seconds(1793516400)),  // 2026-11-01 05:00:00 UTC
                                 cron::Time(seconds(9000000000))};
    for (const cron::Time t : starts) {
      const cron::Time next = (*schedule)->Next(t);
      FUZZ_CHECK(next == cron::Time::min() || next > t);
      if (next != cron::Time::min()) {
        const cron::Time after = (*schedule)->Next(next);
        FUZZ_CHECK(after == cron::Time::min() || after > next);
      }
    }
  }
  return 0;
}
