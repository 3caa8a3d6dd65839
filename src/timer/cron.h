// Cron expressions with a required seconds field, and a scheduler that runs
// each entry when it falls due.
//
// Expressions: six fields (second minute hour day-of-month month
// day-of-week), each "*" or "?", a number, a range a-b, a list of those
// joined by commas, with an optional step "/n"; months "jan".."dec" and
// weekdays "sun".."sat" in any letter case. When both day fields are
// restricted a day matches if either does; otherwise both must. Descriptors:
// @yearly @annually @monthly @weekly @daily @midnight @hourly, and
// "@every <duration>" (rounded down to whole seconds, at least 1 s). A prefix
// "TZ=<zone>" or "CRON_TZ=<zone>" selects a zone of the system's time-zone
// database; otherwise local time applies.
//
// Daylight-saving changes, wall-clock schedules: a time that falls in a gap
// (clocks jump forward) runs at the end of the gap; in a repeated hour (clocks
// go back) a fixed time runs once, at its first occurrence, while a schedule
// whose hour field is "*" runs in both passes.
//
// Thread-safety: a Schedule is immutable after parsing. Cron's operations may
// be called from any thread; each due run is started on a thread of its own
// and the scheduler does not keep two runs of one entry apart. The Cron owns
// the runs' threads: its destructor waits for runs in progress (a run that
// destroys its own Cron is not waited for).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/clock.h"
#include "core/status.h"

namespace cron {

using Clock = std::chrono::system_clock;
using Time = Clock::time_point;

class Schedule {
 public:
  virtual ~Schedule() = default;
  // The first activation strictly after `t`; Time::min() when there is none
  // within five years.
  virtual Time Next(Time t) const = 0;
};

// Parses an expression as described above; the error names what is wrong.
core::Result<std::shared_ptr<const Schedule>> Parse(const std::string& expr);

class Cron {
 public:
  using Func = std::function<void()>;

  // Times the entries with `clock` (tests pass a core::ManualClock).
  explicit Cron(core::Clock& clock = core::SystemClock()) : clock_(clock) {}
  ~Cron();  // stops scheduling and waits for runs in progress
  Cron(const Cron&) = delete;
  Cron& operator=(const Cron&) = delete;

  // Adds an entry; the parser's error when the expression is invalid.
  core::Result<int> AddJob(const std::string& expr, Func fn) EXCLUDES(mu_);
  // Starts the scheduling thread (no effect when running).
  void Start() EXCLUDES(mu_);
  // Stops scheduling new runs; keeps the entries; does not wait for runs.
  void Stop() EXCLUDES(mu_);
  size_t size() const EXCLUDES(mu_);

 private:
  struct Entry {
    int id;
    std::shared_ptr<const Schedule> schedule;
    std::shared_ptr<Func> fn;
    Time next;
  };
  struct Run {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> finished;
  };
  void Loop() EXCLUDES(mu_);
  // Starts one run of `fn` on a thread of its own; a failure to start one is
  // logged.
  void StartRunLocked(const std::shared_ptr<Func>& fn) REQUIRES(mu_);
  // Joins the threads of runs that have ended.
  void ReapLocked() REQUIRES(mu_);

  core::Clock& clock_;
  mutable core::Mutex mu_;
  std::condition_variable cv_;
  std::vector<Entry> entries_ GUARDED_BY(mu_);
  int next_id_ GUARDED_BY(mu_) = 0;
  bool running_ GUARDED_BY(mu_) = false;
  uint64_t generation_ GUARDED_BY(mu_) = 0;
  uint64_t changes_ GUARDED_BY(mu_) = 0;  // bumped by AddJob, so the loop recomputes its wait
  std::thread loop_ GUARDED_BY(mu_);
  std::vector<Run> runs_ GUARDED_BY(mu_);  // runs started and not yet joined
};

}  // namespace cron
