#include "timer/jobtimer.h"

#include <uuid/uuid.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <regex>
#include <thread>

#include "core/reading.h"
#include "core/text.h"
#include "logger/logger.h"

namespace jobtimer {
namespace {

// Compiled once at start-up.
const std::regex everyMsSpec(R"(^@every[ \t\n\f\r]+[0-9]+ms$)");
const std::regex msSpec(R"(^([0-9]+)ms$)");

core::Result<int64_t> ReadInt(const std::string& text) {
  const std::string s(core::TrimSpace(text));
  errno = 0;
  char* end = nullptr;
  const long long v = std::strtoll(s.c_str(), &end, 10);
  if (s.empty() || end == s.c_str() || *end != '\0') {
    return core::NotAnInteger(s);
  }
  if (errno == ERANGE) return core::IntegerOutOfRange(s);
  return static_cast<int64_t>(v);
}

std::string NewUuid() {
  uuid_t u;
  uuid_generate_random(u);
  char text[37];
  uuid_unparse_lower(u, text);
  return text;
}

}  // namespace

core::Result<TimerSpec> parseTimer(const std::string& text) {
  const std::string s(core::TrimSpace(text));
  std::string digits;
  if (std::regex_match(s, everyMsSpec)) {
    const size_t blank = s.find(' ');
    const size_t from = blank == std::string::npos ? 0 : blank + 1;
    digits = s.substr(from, s.size() - 2 - from);
  } else if (std::regex_match(s, msSpec)) {
    digits = s.substr(0, s.size() - 2);
  } else {
    return TimerSpec{-1, false};
  }
  auto v = ReadInt(digits);
  if (!v.ok()) {
    return core::Errorf("无效的执行周期表达式, 请使用 '@every 150ms' 或 '150ms', {}", v.status().message());
  }
  if (*v <= 0) return core::Error("无效的执行周期表达式, 周期必须大于 0ms");
  // A period must fit in nanoseconds.
  if (*v > INT64_MAX / 1000000) {
    return core::Errorf("无效的执行周期表达式, 周期 {}ms 超出范围", *v);
  }
  return TimerSpec{*v, true};
}

// t + d, held at the clock's last representable instant instead of wrapping
// into the past (a period of years added to the clock would otherwise fire
// at once).
std::chrono::steady_clock::time_point After(std::chrono::steady_clock::time_point t, std::chrono::nanoseconds d) {
  const auto last = std::chrono::steady_clock::time_point::max();
  return d > last - t ? last : t + d;
}

class Job : public std::enable_shared_from_this<Job> {
 public:
  Job(core::Clock& clock, std::chrono::nanoseconds period, std::function<void()> fn)
      : id(NewUuid()), clock_(clock), period_(period), fn_(std::move(fn)) {}

  const std::string id;

  // The job's thread; throws std::system_error when none can be started.
  std::thread Start() {
    return std::thread([self = shared_from_this()] {
      try {
        self->Run();
      } catch (const std::exception& e) {  // e.g. no memory for the job's logger
        logger::Errorf("定时任务异常结束, {}", e.what());
      }
      self->finished_.store(true);
    });
  }
  // The job's thread has ended (or is about to: nothing of the job runs any more).
  bool Finished() const { return finished_.load(); }
  void Stop() EXCLUDES(mu_) {
    core::MutexLock lk(mu_);
    stopped_ = true;
    cv_.notify_all();
  }

 private:
  void Run() EXCLUDES(mu_) {
    const logger::Logger log = logger::Default().WithField("job", id);
    std::chrono::steady_clock::time_point tick = After(clock_.Now(), period_);
    bool pending = false;  // one tick that fell due during the last run
    for (;;) {
      {
        core::MutexLock lk(mu_);
        if (!pending) (void)clock_.WaitUntil(lk.Native(), cv_, tick, [&]() REQUIRES(mu_) { return stopped_; });
        if (stopped_) break;
      }
      pending = false;
      log.Debugf("do job");
      try {
        fn_();
      } catch (const std::exception& e) {
        log.Errorf("job panic:{}", e.what());
      } catch (...) {
        log.Errorf("job panic:unknown exception");
      }
      // The ticker keeps one undelivered tick: if the next one fell due during
      // the run, run again at once; later ticks stay on the original grid.
      const auto now = clock_.Now();
      if (tick + period_ <= now) pending = true;
      if (tick <= now) {
        const auto behind = (now - tick) / period_ + 1;
        tick = After(tick, period_ * behind);
      }
    }
    log.Infof("stop job");
  }

  core::Clock& clock_;
  std::chrono::nanoseconds period_;
  std::function<void()> fn_;
  std::atomic<bool> finished_{false};
  core::Mutex mu_;
  std::condition_variable cv_;
  bool stopped_ GUARDED_BY(mu_) = false;
};

Timer::~Timer() {
  std::vector<Running> all;
  {
    core::MutexLock lk(lock_);
    for (auto& [id, r] : jobs_) {
      r.job->Stop();
      all.push_back(std::move(r));
    }
    jobs_.clear();
    for (Running& r : stopping_) all.push_back(std::move(r));
    stopping_.clear();
  }
  for (Running& r : all) {
    if (r.thread.get_id() == std::this_thread::get_id()) {
      r.thread.detach();  // a job ending its own timer: its thread ends by itself
    } else if (r.thread.joinable()) {
      r.thread.join();
    }
  }
}

core::Result<std::string> Timer::AddFunc(std::chrono::nanoseconds period, std::function<void()> fn) {
  if (period < std::chrono::nanoseconds(1)) period = std::chrono::nanoseconds(1);
  try {
    auto job = std::make_shared<Job>(clock_, period, std::move(fn));
    core::MutexLock lk(lock_);
    ReapLocked();
    std::thread t = job->Start();
    const std::string id = job->id;
    jobs_[id] = Running{std::move(job), std::move(t)};
    return id;
  } catch (const std::exception& e) {
    return core::Errorf("定时任务启动失败, {}", e.what());
  }
}

void Timer::ReapLocked() {
  for (auto it = stopping_.begin(); it != stopping_.end();) {
    if (!it->job->Finished()) {
      ++it;
      continue;
    }
    if (it->thread.get_id() == std::this_thread::get_id()) {
      it->thread.detach();
    } else if (it->thread.joinable()) {
      it->thread.join();
    }
    it = stopping_.erase(it);
  }
}

void Timer::Remove(const std::string& id) {
  core::MutexLock lk(lock_);
  auto it = jobs_.find(id);
  if (it == jobs_.end()) return;
  it->second.job->Stop();
  stopping_.push_back(std::move(it->second));
  jobs_.erase(it);
  ReapLocked();
}

void Timer::Clear() {
  core::MutexLock lk(lock_);
  for (auto& [id, r] : jobs_) {
    r.job->Stop();
    stopping_.push_back(std::move(r));
  }
  jobs_.clear();
  ReapLocked();
}

size_t Timer::size() const {
  core::MutexLock lk(lock_);
  return jobs_.size();
}

}  // namespace jobtimer
