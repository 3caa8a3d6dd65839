// Script engine instances (QuickJS) with the preloaded globals every user
// script can count on: Buffer, lodash/_, cryptoJs/CryptoJS, moment, xmlJs,
// formulajsformulajs/formulajs, iconvLite/iconv, bcd, console, _state and
// crypto.getRandomValues.
//
// The libraries are compiled to bytecode at build time and embedded. Every
// library global (and alias) is an accessor that runs its library on first
// access and then becomes a plain data property, so a fresh instance is cheap
// and scripts see no difference from eager loading (assignments replace the
// accessor; while a library runs, the ones after it are not yet defined).
//
// Threading: a Runtime (heap, garbage collector, interrupt handler) and every
// Vm on it are used by one thread at a time. A thread that takes over a
// runtime from another must call Runtime::Enter() first (the engine checks
// the native stack against the thread that used it last). Typical uses:
//  - a pool of parse instances on one runtime, all used by the receive thread
//    (values can move between them);
//  - one runtime per command instance, dropped after the command;
//  - a long-lived timer instance run by scheduler threads one run at a time,
//    each run starting with Enter().
// A Vm keeps its Runtime alive; destroy every value of a Vm before the Vm.
#pragma once

#include <quickjs.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/mutex.h"
#include "core/status.h"

namespace scriptenv {

// Bounds that every runtime gets when it is made.
struct Limits {
  size_t memory_bytes = size_t{128} << 20;  // heap of all instances on the runtime; 0: unbounded
  size_t stack_bytes = size_t{1} << 20;     // native stack a script may use; 0: unchecked
};
// The process-wide limits Runtime::New() applies (set once from the configuration).
Limits DefaultLimits();
void SetDefaultLimits(const Limits& limits);

// Bytes the engine has allocated on all live runtimes of the process (the
// allocator's per-block bytes included). Any thread.
size_t EngineBytes();

// The failure of a run stopped by its deadline, and of one stopped by Interrupt().
inline constexpr std::string_view kRunTimeoutText = "脚本运行超过时间限制, 已被终止";
inline constexpr std::string_view kRunInterruptedText = "脚本运行被中止";

// Thread-safety: the engine itself follows the rules above; SetDeadline,
// ClearDeadline, Interrupt, ClearInterrupt, Expired, TimedOut and WaitFor may
// be called from any thread at any time (a stop sequence interrupts a run
// owned by another thread).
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
  explicit Runtime(JSRuntime* rt);
  // Puts back a deadline saved by a guard, keeping the reason of a stop that
  // already happened.
  void RestoreDeadline(int64_t ticks);
  static int OnInterrupt(JSRuntime* rt, void* self);
  // The reason the run must stop now, or kNotStopped.
  Stop Reason() const;
  // Records `why` as the reason of the stop.
  void MarkStopped(Stop why) { stopped_.store(why); }

  JSRuntime* rt_;
  void* account_ = nullptr;  // the allocation count behind EngineBytes()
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

// An owned engine value, freed exactly once.
class Value {
 public:
  Value() = default;
  Value(JSContext* ctx, JSValue v) : ctx_(ctx), v_(v) {}
  ~Value() { reset(); }
  Value(Value&& o) noexcept : ctx_(o.ctx_), v_(o.v_) { o.v_ = JS_UNDEFINED; }
  Value& operator=(Value&& o) noexcept {
    if (this != &o) {
      reset();
      ctx_ = o.ctx_;
      v_ = o.v_;
      o.v_ = JS_UNDEFINED;
    }
    return *this;
  }
  Value(const Value&) = delete;
  Value& operator=(const Value&) = delete;

  JSValueConst get() const { return v_; }
  // Gives up ownership.
  JSValue release() {
    JSValue v = v_;
    v_ = JS_UNDEFINED;
    return v;
  }
  void reset() {
    if (ctx_ != nullptr) JS_FreeValue(ctx_, v_);
    v_ = JS_UNDEFINED;
  }

 private:
  JSContext* ctx_ = nullptr;
  JSValue v_ = JS_UNDEFINED;
};

inline constexpr size_t kLibraryCount = 8;

class Vm {
 public:
  ~Vm();
  Vm(const Vm&) = delete;
  Vm& operator=(const Vm&) = delete;

  JSContext* ctx() const { return ctx_; }
  const std::shared_ptr<Runtime>& runtime() const { return rt_; }
  // The instance behind an engine context made here; nullptr once the
  // instance is destroyed (its context may live on in values kept elsewhere).
  static Vm* From(JSContext* ctx) { return static_cast<Vm*>(JS_GetContextOpaque(ctx)); }

  // Runs a non-strict global script; the result, or the exception's text.
  core::Result<Value> Eval(std::string_view code, const std::string& name);
  // The text of the pending exception (clears it), e.g. "TypeError: x is not a function";
  // kRunTimeoutText or kRunInterruptedText when the runtime stopped the run.
  std::string TakeException();

  // The value of library `index` (running it on first use); an exception on failure.
  JSValue Library(size_t index);
  // The library running right now, or -1.
  int loading() const { return loading_; }

 private:
  friend core::Result<std::unique_ptr<Vm>> GetVm(std::shared_ptr<Runtime> rt);
  Vm(std::shared_ptr<Runtime> rt, JSContext* ctx);

  std::shared_ptr<Runtime> rt_;  // first member: released after the context
  JSContext* ctx_;
  std::array<Value, kLibraryCount> libs_;  // freed by the destructor, before the context
  int loading_ = -1;
};

// The catalogue code of GetVm's failure when the engine refuses the global
// `_state` (status 400, the engine's text).
inline constexpr int64_t kStateRefusedCode = 100040001;

// A new instance on a runtime of its own.
core::Result<std::unique_ptr<Vm>> GetVm();
// A new instance on `rt` (instances of one runtime can share values).
core::Result<std::unique_ptr<Vm>> GetVm(std::shared_ptr<Runtime> rt);
// GetVm, then `callback` (when given) with the instance; its failure is returned instead.
core::Result<std::unique_ptr<Vm>> GetVmCallback(const std::function<core::Status(Vm&)>& callback);

}  // namespace scriptenv
