/*
 * Turns a time limit, a cancelled context or a call from another thread into one stop of the
 * running script. Reason() weighs the interrupt flag, the deadline and the watched context; the
 * engine's interrupt handler, WaitFor and StopIfExpired ask it and leave its verdict in stopped_,
 * from which StopText picks the message. RunDeadline guards save deadline and watch before a run
 * and put them back after it, so they must end in reverse order.
 */
#include "scriptenv/runtime.h"

#include <algorithm>

namespace scriptenv {
namespace {

struct SharedLimits {
  core::Mutex mu;
  Limits limits GUARDED_BY(mu);
};
SharedLimits& ProcessLimits() {
  static SharedLimits limits;
  return limits;
}

int64_t Ticks(Runtime::Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

}  // namespace

Limits DefaultLimits() {
  SharedLimits& p = ProcessLimits();
  core::MutexLock lk(p.mu);
  return p.limits;
}

void SetDefaultLimits(const Limits& limits) {
  SharedLimits& p = ProcessLimits();
  core::MutexLock lk(p.mu);
  p.limits = limits;
}

std::shared_ptr<Runtime> Runtime::New() { return New(DefaultLimits()); }

std::shared_ptr<Runtime> Runtime::New(const Limits& limits) {
  // The engine keeps this raw address for its allocator, so the account is made first; moving the
  // unique_ptr into the Runtime leaves the address unchanged.
  auto account = std::make_unique<MemoryAccount>();
  JSRuntime* rt = JS_NewRuntime2(&MemoryAccount::Allocator(), account.get());
  if (rt == nullptr) return nullptr;
  std::shared_ptr<Runtime> r(new Runtime(rt, std::move(account)));
  if (limits.memory_bytes > 0) JS_SetMemoryLimit(rt, limits.memory_bytes);
  JS_SetMaxStackSize(rt, limits.stack_bytes);
  return r;
}

Runtime::Runtime(JSRuntime* rt, std::unique_ptr<MemoryAccount> account) : account_(std::move(account)), rt_(rt) {
  JS_SetRuntimeOpaque(rt_, this);
  JS_SetInterruptHandler(rt_, OnInterrupt, this);
}

Runtime::~Runtime() { JS_FreeRuntime(rt_); }

Runtime* Runtime::From(JSRuntime* rt) { return static_cast<Runtime*>(JS_GetRuntimeOpaque(rt)); }

int Runtime::OnInterrupt(JSRuntime*, void* self) {
  auto* r = static_cast<Runtime*>(self);
  const Stop why = r->Reason();
  if (why == kNotStopped) return 0;
  // The nonzero return makes the engine abort the script; the reason is recorded first so that
  // StopText() can still name it afterwards.
  r->MarkStopped(why);
  return 1;
}

Runtime::Stop Runtime::Reason() const {
  // Looked at first, so a run both interrupted and past its deadline is reported as interrupted.
  if (interrupted_.load()) return kByInterrupt;
  const int64_t d = deadline_.load();
  if (d != kNoDeadline && Ticks(Clock::now()) >= d) return kByDeadline;
  if (const core::Context* w = watched_.load(); w != nullptr && w->Stopped()) {
    // Stopped() alone does not tell why: past its own deadline the context counts as a timeout,
    // otherwise as a cancel. One cancelled and seen 2 s before its deadline gives kByInterrupt.
    const auto wd = w->Deadline();
    return wd && Clock::now() >= *wd ? kByDeadline : kByInterrupt;
  }
  return kNotStopped;
}

bool Runtime::Expired() const { return Reason() != kNotStopped; }

bool Runtime::StopIfExpired() {
  const Stop why = Reason();
  if (why == kNotStopped) return false;
  MarkStopped(why);
  return true;
}

std::string_view Runtime::StopText() const {
  return stopped_.load() == kByInterrupt ? kRunInterruptedText : kRunTimeoutText;
}

void Runtime::SetDeadline(Clock::time_point t) {
  {
    core::MutexLock lk(mu_);
    deadline_.store(Ticks(t));
    // Drops just the record of the last stop; interrupted_ stays, so a pending Interrupt() stops
    // the next run too.
    stopped_.store(kNotStopped);
  }
  cv_.notify_all();
}

void Runtime::ClearDeadline() {
  {
    core::MutexLock lk(mu_);
    deadline_.store(kNoDeadline);
  }
  cv_.notify_all();
}

void Runtime::Interrupt() {
  {
    core::MutexLock lk(mu_);
    interrupted_.store(true);
  }
  cv_.notify_all();
}

void Runtime::ClearInterrupt() {
  core::MutexLock lk(mu_);
  interrupted_.store(false);
  stopped_.store(kNotStopped);
}

void Runtime::Watch(const core::Context* ctx) { watched_.store(ctx); }

bool Runtime::WaitFor(Clock::duration d) {
  using namespace std::chrono_literals;
  const Clock::time_point start = Clock::now();
  // Saturates instead of overflowing for sleeps of centuries.
  const Clock::time_point end = d >= Clock::time_point::max() - start ? Clock::time_point::max() : start + d;
  // A watched context has no way to wake us: look at it every few milliseconds.
  const Clock::duration slice = watched_.load() != nullptr ? Clock::duration(10ms) : Clock::duration(1h);
  core::MutexLock lk(mu_);
  for (;;) {
    // Asked before the end of the wait is, so a stop wins when both fall together. A 500 ms wait
    // with the deadline 200 ms away sleeps until the deadline, finds kByDeadline here and returns
    // false.
    if (const Stop why = Reason(); why != kNotStopped) {
      MarkStopped(why);
      return false;
    }
    const Clock::time_point now = Clock::now();
    if (now >= end) return true;
    Clock::time_point until = end;
    if (const int64_t dl = deadline_.load(); dl != kNoDeadline) {
      until =
          std::min(until, Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(dl))));
    }
    // Bounds how late a cancelled context is noticed to about 10 ms; unwatched, the 1 h pieces
    // keep time_point::max() from reaching the condition variable.
    if (until - now > slice) until = now + slice;
    cv_.wait_until(lk.Native(), until);
  }
}

void Runtime::RestoreDeadline(int64_t ticks) {
  {
    core::MutexLock lk(mu_);
    deadline_.store(ticks);
  }
  cv_.notify_all();
}

JSValue ThrowStop(JSContext* ctx) {
  Runtime* rt = Runtime::From(JS_GetRuntime(ctx));
  const std::string_view text = rt != nullptr ? rt->StopText() : kRunTimeoutText;
  JS_ThrowInternalError(ctx, "%.*s", static_cast<int>(text.size()), text.data());
  // Taken back out so that it can be marked; JS_Throw then takes over the reference, so nothing is
  // freed here.
  JSValue thrown = JS_GetException(ctx);
  JS_SetUncatchableError(ctx, thrown, 1);  // neither catch nor finally of the script runs
  return JS_Throw(ctx, thrown);
}

// ---- RunDeadline ----

RunDeadline::RunDeadline(Runtime& rt, Runtime::Clock::duration limit)
    : rt_(rt), saved_deadline_(rt.deadline_.load()), saved_watch_(rt.watched_.load()) {
  // This form sets no watch, so a context watched by an outer guard can still stop the inner run.
  const Runtime::Clock::time_point now = Runtime::Clock::now();
  rt_.SetDeadline(
      Bounded(limit >= Runtime::Clock::time_point::max() - now ? Runtime::Clock::time_point::max() : now + limit));
}

RunDeadline::RunDeadline(Runtime& rt, const core::Context& ctx)
    : rt_(rt), watching_(true), saved_deadline_(rt.deadline_.load()), saved_watch_(rt.watched_.load()) {
  const auto d = ctx.Deadline();
  rt_.SetDeadline(Bounded(d ? *d : Runtime::Clock::time_point::max()));
  rt_.Watch(&ctx);
}

RunDeadline::RunDeadline(Runtime& rt, const core::Context& ctx, Runtime::Clock::duration limit)
    : rt_(rt), watching_(true), saved_deadline_(rt.deadline_.load()), saved_watch_(rt.watched_.load()) {
  Runtime::Clock::time_point t = Runtime::Clock::now() + limit;
  if (const auto d = ctx.Deadline(); d && *d < t) t = *d;
  rt_.SetDeadline(Bounded(t));
  rt_.Watch(&ctx);
}

Runtime::Clock::time_point RunDeadline::Bounded(Runtime::Clock::time_point t) const {
  // With the outer deadline 3 s away, an inner limit of 5 s is cut to 3 s and one of 2 s stays 2
  // s.
  if (saved_deadline_ == Runtime::kNoDeadline) return t;
  const Runtime::Clock::time_point outer(
      std::chrono::duration_cast<Runtime::Clock::duration>(std::chrono::nanoseconds(saved_deadline_)));
  return std::min(t, outer);
}

RunDeadline::~RunDeadline() {
  // An inner guard that watched a context hands the outer one's back (an
  // outer context still stops the run after the inner one ends).
  if (watching_) rt_.Watch(saved_watch_);
  // Not SetDeadline, which would clear stopped_: TimedOut() and StopText() must still report the
  // stop once the guard is gone.
  rt_.RestoreDeadline(saved_deadline_);
}

}  // namespace scriptenv
