// Locks that clang's thread-safety analysis can follow (see
// core/thread_annotations.h): members marked GUARDED_BY(mu_) may only be
// touched while one of these holds `mu_`, and a build with the analysis
// turned on fails where they are not.
//
//   Mutex / MutexLock           an exclusive lock and its scoped holder
//   SharedMutex / WriterLock / ReaderLock
//                               a reader-writer lock and its scoped holders
//
// Waiting on a condition: MutexLock keeps a std::unique_lock<std::mutex>
// inside and hands it out through Native(), so std::condition_variable and
// core::Clock::WaitUntil wait with it as before. A wait lets go of the mutex
// and takes it back before it returns, so to the analysis the lock is held
// all along, which is what the code around the wait may rely on. A wait's
// predicate is a lambda, which the analysis checks as a function of its own;
// it says that it runs with the lock held: `[&]() REQUIRES(mu_) { ... }`.
//
// Thread-safety: a Mutex or SharedMutex is shared by the threads that lock
// it; a MutexLock, WriterLock or ReaderLock belongs to the one thread that
// made it.
#pragma once

#include <mutex>
#include <shared_mutex>

#include "core/thread_annotations.h"

namespace core {

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() ACQUIRE() { mu_.lock(); }
  void Unlock() RELEASE() { mu_.unlock(); }
  bool TryLock() TRY_ACQUIRE(true) { return mu_.try_lock(); }
  // Tells the analysis that the caller holds the lock, where it cannot see
  // that for itself. Checks nothing at run time.
  void AssertHeld() const ASSERT_CAPABILITY(this) {}

 private:
  friend class MutexLock;
  std::mutex mu_;
};

// Holds a Mutex from construction to destruction; Unlock() and Lock() let go
// of it and take it back in between. A try-lock is Mutex::TryLock followed,
// when it succeeds, by a MutexLock that adopts the lock.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) ACQUIRE(mu) : lk_(mu.mu_) {}
  // Takes over a lock the caller already holds (after a TryLock).
  MutexLock(Mutex& mu, std::adopt_lock_t) REQUIRES(mu) : lk_(mu.mu_, std::adopt_lock) {}
  ~MutexLock() RELEASE() {}
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

  void Unlock() RELEASE() { lk_.unlock(); }
  void Lock() ACQUIRE() { lk_.lock(); }
  // The held lock, for condition-variable and clock waits.
  std::unique_lock<std::mutex>& Native() { return lk_; }

 private:
  std::unique_lock<std::mutex> lk_;
};

class CAPABILITY("shared mutex") SharedMutex {
 public:
  SharedMutex() = default;
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  void Lock() ACQUIRE() { mu_.lock(); }
  void Unlock() RELEASE() { mu_.unlock(); }
  void LockShared() ACQUIRE_SHARED() { mu_.lock_shared(); }
  void UnlockShared() RELEASE_SHARED() { mu_.unlock_shared(); }
  bool TryLock() TRY_ACQUIRE(true) { return mu_.try_lock(); }
  bool TryLockShared() TRY_ACQUIRE_SHARED(true) { return mu_.try_lock_shared(); }
  void AssertHeld() const ASSERT_CAPABILITY(this) {}
  void AssertReaderHeld() const ASSERT_SHARED_CAPABILITY(this) {}

 private:
  std::shared_mutex mu_;
};

// Holds a SharedMutex alone from construction to destruction.
class SCOPED_CAPABILITY WriterLock {
 public:
  explicit WriterLock(SharedMutex& mu) ACQUIRE(mu) : mu_(mu) { mu_.Lock(); }
  ~WriterLock() RELEASE() { mu_.Unlock(); }
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;

 private:
  SharedMutex& mu_;
};

// Holds a SharedMutex shared with other readers from construction to
// destruction.
class SCOPED_CAPABILITY ReaderLock {
 public:
  explicit ReaderLock(SharedMutex& mu) ACQUIRE_SHARED(mu) : mu_(mu) { mu_.LockShared(); }
  ~ReaderLock() RELEASE() { mu_.UnlockShared(); }
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;

 private:
  SharedMutex& mu_;
};

}  // namespace core
