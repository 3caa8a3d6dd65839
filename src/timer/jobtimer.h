// The job timer: periodic jobs with millisecond periods, and the reading of a
// timer's schedule text.
//
// A job runs its function on a thread of its own, one period after it was
// added and then at every tick; runs of one job never overlap, and of the
// ticks that fall due during a long run only one is kept (the job runs again
// right after, then on the regular ticks).
//
// Thread-safety: AddFunc, Remove and Clear may be called from any thread.
// Stopping a job does not wait for a run in progress; that run finishes and
// the job's thread then ends ("stop job"). The Timer owns the jobs' threads:
// its destructor waits for the threads of stopped jobs to end (a job that
// destroys its own Timer is not waited for).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/clock.h"

#include "core/status.h"

namespace jobtimer {

// The schedule text of a timer: a period in milliseconds ("150ms",
// "@every 150ms") or a cron expression (period -1, is_ms false).
struct TimerSpec {
  int64_t ms = -1;
  bool is_ms = false;
};
core::Result<TimerSpec> parseTimer(const std::string& text);

class Job;

class Timer {
 public:
  // Times the jobs with `clock` (tests pass a core::ManualClock).
  explicit Timer(core::Clock& clock = core::SystemClock()) : clock_(clock) {}
  ~Timer();  // stops every job and waits for their threads
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  // Starts a job; its id (a random UUID). Periods below 1 ns are raised to 1 ns.
  // Fails, leaving nothing behind, when the job's thread cannot be started.
  core::Result<std::string> AddFunc(std::chrono::nanoseconds period, std::function<void()> fn) EXCLUDES(lock_);
  void Remove(const std::string& id) EXCLUDES(lock_);
  void Clear() EXCLUDES(lock_);
  size_t size() const EXCLUDES(lock_);

 private:
  struct Running {
    std::shared_ptr<Job> job;
    std::thread thread;
  };
  // Joins the threads of stopped jobs that have ended.
  void ReapLocked() REQUIRES(lock_);

  core::Clock& clock_;
  mutable core::Mutex lock_;
  std::map<std::string, Running> jobs_ GUARDED_BY(lock_);
  std::vector<Running> stopping_ GUARDED_BY(lock_);  // stopped; their threads not yet joined
};

}  // namespace jobtimer
