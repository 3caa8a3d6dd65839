// Engine runtimes (QuickJS) with the bounds every script run gets: a memory
// limit and a native stack limit per runtime, a deadline per run, and a stop
// that another thread can force at any time.
//
// Threading: a Runtime (heap, garbage collector, interrupt handler) and every
// instance on it are used by one thread at a time. A thread that takes over a
// runtime from another must call Runtime::Enter() first (the engine checks
// the native stack against the thread that used it last). Typical uses:
//  - a pool of parse instances on one runtime, all used by the receive thread
//    (values can move between them);
//  - one runtime per command instance, dropped after the command;
//  - a long-lived timer instance run by scheduler threads one run at a time,
//    each run starting with Enter().
#pragma once

#include <quickjs.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <string_view>

#include "core/context.h"
#include "core/mutex.h"
#include "scriptenv/memory.h"

namespace scriptenv {

// Bounds that every runtime gets when it is made.
struct Limits {
  size_t memory_bytes = size_t{128} << 20;  // heap of all instances on the runtime; 0: unbounded
  size_t stack_bytes = size_t{1} << 20;     // native stack a script may use; 0: unchecked
};
// The process-wide limits Runtime::New() applies (set once from the configuration).
Limits DefaultLimits();
void SetDefaultLimits(const Limits& limits);

// The failure of a run stopped by its deadline, and of one stopped by Interrupt().
inline constexpr std::string_view kRunTimeoutText = "脚本运行超过时间限制, 已被终止";
inline constexpr std::string_view kRunInterruptedText = "脚本运行被中止";

// Thread-safety: the engine itself follows the rules above; SetDeadline,
// ClearDeadline, Interrupt, ClearInterrupt, Expired, TimedOut, WaitFor and
// Bytes may be called from any thread at any time (a stop sequence
// interrupts a run owned by another thread).
class Runtime {
 public:
  using Clock = std::chrono::steady_clock;

  // A runtime with DefaultLimits(), or with `limits`; nullptr when the engine cannot make one.
  static std::shared_ptr<Runtime> New();
  static std::shared_ptr<Runtime> New(const Limits& limits);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  JSRuntime* get() const { return rt_; }
  // The Runtime that made an engine runtime; nullptr for one made elsewhere.
  static Runtime* From(JSRuntime* rt);
  // Call on the thread that is about to use this runtime, when it changed.
  void Enter() { JS_UpdateStackTop(rt_); }
  // Bytes the engine has allocated on this runtime, as EngineBytes() counts them.
  size_t Bytes() const { return account_->Bytes(); }

  // Once `t` has passed, a running script stops at its next interrupt check
  // and blocking natives return early; the run fails with kRunTimeoutText.
  // Setting a deadline also forgets an earlier stop (TimedOut() is false).
  void SetDeadline(Clock::time_point t);
  void ClearDeadline();
  // Stops the script running now, and every run started before
  // ClearInterrupt(), with kRunInterruptedText.
  void Interrupt();
  void ClearInterrupt();
  // While set, a run also stops once `ctx` is done (cancelled or past its
  // deadline); `ctx` must outlive the watch. nullptr ends the watch. Only the
  // thread that runs scripts on this runtime may change it.
  void Watch(const core::Context* ctx);

  // The deadline has passed, Interrupt() is in force, or the watched context is done.
  bool Expired() const;
  // A run was stopped by the deadline, Interrupt() or the watched context
  // since the last SetDeadline() or ClearInterrupt().
  bool TimedOut() const { return stopped_.load() != kNotStopped; }
  // The failure text of the stop TimedOut() reports.
  std::string_view StopText() const;
  // Expired(), and then also records the stop for TimedOut() and StopText().
  bool StopIfExpired();

  // Waits `d` unless the run must stop first: true when the whole time
  // passed, false (and TimedOut()) when stopped early.
  bool WaitFor(Clock::duration d);

 private:
  friend class RunDeadline;
  enum Stop : int { kNotStopped = 0, kByDeadline = 1, kByInterrupt = 2 };
  Runtime(JSRuntime* rt, std::unique_ptr<MemoryAccount> account);
  // Puts back a deadline saved by a guard, keeping the reason of a stop that
  // already happened.
  void RestoreDeadline(int64_t ticks);
  static int OnInterrupt(JSRuntime* rt, void* self);
  // The reason the run must stop now, or kNotStopped.
  Stop Reason() const;
  // Records `why` as the reason of the stop.
  void MarkStopped(Stop why) { stopped_.store(why); }

  // First member: released after the engine runtime, whose last frees it counts.
  std::unique_ptr<MemoryAccount> account_;
  JSRuntime* rt_;
  static constexpr int64_t kNoDeadline = INT64_MAX;
  std::atomic<int64_t> deadline_{kNoDeadline};  // steady clock, nanoseconds since its epoch
  std::atomic<bool> interrupted_{false};
  std::atomic<int> stopped_{kNotStopped};
  std::atomic<const core::Context*> watched_{nullptr};
  // With cv_: wakes blocking natives. The stop state is atomic; the lock only
  // keeps a change from slipping between a waiter's look and its wait.
  core::Mutex mu_;
  std::condition_variable cv_;
};

// Throws the failure of a stopped run as an error scripts cannot catch; for
// blocking natives that return early because Runtime::WaitFor said so.
JSValue ThrowStop(JSContext* ctx);

// Sets a deadline on a runtime for the lifetime of the guard (one run) and
// puts back what was set before when it goes. With a context, the run also
// stops when it is done, and the deadline is the earlier of the two. Guards
// nest: an inner guard (e.g. an engine made lazily during a bounded run) never
// extends the deadline of the outer one, and the outer deadline holds again
// after it.
//
// Thread-safety: made and destroyed by the thread that runs the script.
class RunDeadline {
 public:
  RunDeadline(Runtime& rt, Runtime::Clock::duration limit);
  RunDeadline(Runtime& rt, const core::Context& ctx);
  RunDeadline(Runtime& rt, const core::Context& ctx, Runtime::Clock::duration limit);
  ~RunDeadline();
  RunDeadline(const RunDeadline&) = delete;
  RunDeadline& operator=(const RunDeadline&) = delete;

 private:
  // The earlier of `t` and the deadline in force.
  Runtime::Clock::time_point Bounded(Runtime::Clock::time_point t) const;

  Runtime& rt_;
  bool watching_ = false;
  int64_t saved_deadline_;
  const core::Context* saved_watch_;
};

}  // namespace scriptenv
