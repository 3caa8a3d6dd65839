// The driver object's reader/writer lock, in which a waiting writer wins:
// once a writer waits, new readers wait behind it, so a steady flow of
// overlapping readers (slow commands) cannot keep a start or a stop out.
//
// Thread-safety: every operation may be called from any thread. Meets the
// standard SharedMutex requirements (std::unique_lock / std::shared_lock).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace service {

class WriterFirstMutex {
 public:
  void lock() {
    std::unique_lock lk(mu_);
    ++writers_waiting_;
    writer_cv_.wait(lk, [&] { return !writer_ && readers_ == 0; });
    --writers_waiting_;
    writer_ = true;
  }
  void unlock() {
    {
      std::lock_guard lk(mu_);
      writer_ = false;
    }
    writer_cv_.notify_one();
    reader_cv_.notify_all();
  }
  void lock_shared() {
    std::unique_lock lk(mu_);
    reader_cv_.wait(lk, [&] { return !writer_ && writers_waiting_ == 0; });
    ++readers_;
  }
  void unlock_shared() {
    bool last = false;
    {
      std::lock_guard lk(mu_);
      last = --readers_ == 0;
    }
    if (last) writer_cv_.notify_one();
  }

 private:
  std::mutex mu_;
  std::condition_variable writer_cv_;
  std::condition_variable reader_cv_;
  int64_t readers_ = 0;
  int64_t writers_waiting_ = 0;
  bool writer_ = false;
};

}  // namespace service
