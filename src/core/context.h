// The cancellation token passed as the first argument of driver operations,
// platform calls and log calls.
//
// A Context carries: a cancellation signal (propagated from parent to every
// child), an optional deadline (a child's deadline is never later than its
// parent's), and key/value pairs, keys being types so that no two modules can
// collide on a key. Deriving never changes the parent.
//
// Deadlines are times of the system's steady clock. A pause may be measured
// on another clock (WaitFor with a core::Clock, e.g. a test's ManualClock):
// the pause then ends when that clock says so, while cancellation and the
// deadline still end it early.
//
// Thread-safety: a Context is an immutable handle and may be copied, read and
// waited on from any number of threads; the cancel function it is created
// with may be called from any thread, any number of times.
#pragma once

#include <any>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <typeindex>
#include <utility>

#include "core/status.h"

namespace core {

class Clock;

namespace detail {
struct ValueNode;
struct CancelState;
}  // namespace detail

class Context {
 public:
  using Clock = std::chrono::steady_clock;
  using CancelFunc = std::function<void()>;

  // The empty root: never cancelled, no deadline, no values.
  static Context Background();

  // A child carrying `value` under key type K.
  template <class K>
  Context WithValue(std::any value) const {
    return WithValueImpl(std::type_index(typeid(K)), std::move(value));
  }
  // The value stored under key type K in this context or its ancestors.
  template <class K>
  const std::any* Value() const {
    return ValueImpl(std::type_index(typeid(K)));
  }
  // The value under key K when it holds a V; nullptr when absent or of another type.
  template <class K, class V>
  const V* ValueAs() const {
    const std::any* a = Value<K>();
    return a == nullptr ? nullptr : std::any_cast<V>(a);
  }

  // A cancellable child and the function that cancels it (and its descendants).
  std::pair<Context, CancelFunc> WithCancel() const;
  // A cancellable child that is cancelled by itself at `deadline`.
  std::pair<Context, CancelFunc> WithDeadline(Clock::time_point deadline) const;
  std::pair<Context, CancelFunc> WithTimeout(Clock::duration d) const { return WithDeadline(Clock::now() + d); }

  // The same values without the cancellation or deadline of this context.
  Context WithoutCancel() const {
    Context c;
    c.values_ = values_;
    return c;
  }

  std::optional<Clock::time_point> Deadline() const;
  // Cancelled, or its deadline has passed.
  bool Done() const;
  // OK while not done; "context canceled" or "context deadline exceeded" after.
  Status Err() const;
  // Sleeps up to `d`; returns early (true) when the context becomes done.
  bool WaitFor(Clock::duration d) const;
  // The same pause measured on `clock`: it ends once `clock` has moved `d`
  // on, or early (true) when the context is cancelled or its deadline (a
  // steady time of the system) has passed. With core::SystemClock() this is
  // WaitFor(d).
  bool WaitFor(Clock::duration d, core::Clock& clock) const;

 private:
  Context WithValueImpl(std::type_index key, std::any value) const;
  const std::any* ValueImpl(std::type_index key) const;

  std::shared_ptr<const detail::ValueNode> values_;
  std::shared_ptr<detail::CancelState> cancel_;
};

}  // namespace core
