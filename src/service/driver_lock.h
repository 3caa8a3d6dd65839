// The driver object's reader/writer lock, in which a waiting writer wins:
// once a writer waits, new readers wait behind it, so a steady flow of
// overlapping readers (slow commands) cannot keep a start or a stop out.
// It is a lock to the thread-safety analysis: members it guards are marked
// GUARDED_BY, and the holders below take it for a scope.
//
// Thread-safety: every operation may be called from any thread. Meets the
// standard SharedMutex requirements (std::unique_lock / std::shared_lock), but
// the analysis follows only WriterFirstMutex's own holders.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "core/mutex.h"

namespace service {

class CAPABILITY("mutex") WriterFirstMutex {
 public:
  void lock() ACQUIRE() EXCLUDES(mu_) {
    core::MutexLock lk(mu_);
    ++writers_waiting_;
    writer_cv_.wait(lk.Native(), [&]() REQUIRES(mu_) { return !writer_ && readers_ == 0; });
    --writers_waiting_;
    writer_ = true;
  }
  void unlock() RELEASE() EXCLUDES(mu_) {
    {
      core::MutexLock lk(mu_);
      writer_ = false;
    }
    writer_cv_.notify_one();
    reader_cv_.notify_all();
  }
  void lock_shared() ACQUIRE_SHARED() EXCLUDES(mu_) {
    core::MutexLock lk(mu_);
    reader_cv_.wait(lk.Native(), [&]() REQUIRES(mu_) { return !writer_ && writers_waiting_ == 0; });
    ++readers_;
  }
  void unlock_shared() RELEASE_SHARED() EXCLUDES(mu_) {
    bool last = false;
    {
      core::MutexLock lk(mu_);
      last = --readers_ == 0;
    }
    if (last) writer_cv_.notify_one();
  }

  // Holds the lock alone for a scope.
  class SCOPED_CAPABILITY Writer {
   public:
    explicit Writer(WriterFirstMutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
    ~Writer() RELEASE() { mu_.unlock(); }
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

   private:
    WriterFirstMutex& mu_;
  };
  // Holds the lock shared with other readers for a scope.
  class SCOPED_CAPABILITY Reader {
   public:
    explicit Reader(WriterFirstMutex& mu) ACQUIRE_SHARED(mu) : mu_(mu) { mu_.lock_shared(); }
    ~Reader() RELEASE() { mu_.unlock_shared(); }
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

   private:
    WriterFirstMutex& mu_;
  };

 private:
  core::Mutex mu_;
  std::condition_variable writer_cv_;
  std::condition_variable reader_cv_;
  int64_t readers_ GUARDED_BY(mu_) = 0;
  int64_t writers_waiting_ GUARDED_BY(mu_) = 0;
  bool writer_ GUARDED_BY(mu_) = false;
};

}  // namespace service
