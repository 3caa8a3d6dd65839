// A gate that test threads stop at until the test opens it: the way to hold
// work in progress while the test looks at it. Every wait is bounded
// generously, so a failing test ends instead of hanging.
//
// Thread-safety: every method may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace testsupport {

class Gate {
 public:
  static constexpr std::chrono::milliseconds kBound = std::chrono::seconds(30);

  // Blocks until the gate is open; false when `bound` passed first.
  bool Wait(std::chrono::milliseconds bound = kBound) {
    std::unique_lock lk(mu_);
    ++waiting_;
    cv_.notify_all();
    return cv_.wait_for(lk, bound, [&] { return open_; });
  }
  // Blocks until `n` callers have come to the gate (open or not); false
  // when `bound` passed first.
  bool AwaitWaiting(int n, std::chrono::milliseconds bound = kBound) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, bound, [&] { return waiting_ >= n; });
  }
  void Open() {
    std::lock_guard lk(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int waiting_ = 0;
  bool open_ = false;
};

}  // namespace testsupport
