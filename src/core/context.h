// The token passed as the first argument of driver operations, platform calls
// and log calls: it says when the work should stop and carries the log
// fields of the work (module, table, device, ...).
//
// A Context is stopped by its own stop function, by the stop of any context
// it was derived from, or when its deadline passes; a child's deadline is
// never later than its parent's. Fields are looked up by key type, so no two
// modules can collide on a key; a key type names the type of its value:
//
//   struct TableField { using Value = std::string; };
//   core::Context c = parent.With<TableField>("meter");
//   const std::string* table = c.Find<TableField>();
//
// Deriving never changes the parent.
//
// Deadlines are times of the system's steady clock. A pause may be measured
// on another clock (WaitFor with a core::Clock, e.g. a test's ManualClock):
// the pause then ends when that clock says so, while a stop and the deadline
// still end it early.
//
// Thread-safety: a Context is an immutable handle and may be copied, read and
// waited on from any number of threads; a stop function may be called from
// any thread, any number of times, also after its context is gone.
#pragma once

#include <any>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <typeindex>
#include <utility>

namespace core {

class Clock;

namespace detail {
struct FieldNode;
struct StopState;
}  // namespace detail

struct Stoppable;

class Context {
 public:
  using Clock = std::chrono::steady_clock;
  using StopFn = std::function<void()>;
  using Stoppable = core::Stoppable;

  // The root: never stops, no deadline, no fields.
  Context() = default;

  // A child carrying `value` under key type Key.
  template <class Key>
  Context With(typename Key::Value value) const {
    return WithField(std::type_index(typeid(Key)), std::any(std::move(value)));
  }
  // The value under key type Key in this context or its ancestors, or nullptr.
  template <class Key>
  const typename Key::Value* Find() const {
    return std::any_cast<typename Key::Value>(FindField(std::type_index(typeid(Key))));
  }

  // A child that stops when the returned function is called.
  Stoppable Child() const;
  // The same, also stopping by itself at `deadline`.
  Stoppable ChildUntil(Clock::time_point deadline) const;
  Stoppable ChildFor(Clock::duration d) const;

  // The same fields without the stop and the deadline of this context.
  Context Detached() const {
    Context c;
    c.fields_ = fields_;
    return c;
  }

  std::optional<Clock::time_point> Deadline() const;
  // Stopped, or its deadline has passed.
  bool Stopped() const;
  // Sleeps up to `d`; returns early (true) when the context stops.
  bool WaitFor(Clock::duration d) const;
  // The same pause measured on `clock`: it ends once `clock` has moved `d`
  // on, or early (true) when the context is stopped or its deadline (a
  // steady time of the system) has passed. With core::SystemClock() this is
  // WaitFor(d).
  bool WaitFor(Clock::duration d, core::Clock& clock) const;

 private:
  Context WithField(std::type_index key, std::any value) const;
  const std::any* FindField(std::type_index key) const;

  std::shared_ptr<const detail::FieldNode> fields_;
  std::shared_ptr<detail::StopState> stop_;
};

// A derived context and the function that stops it (and what derives from it).
struct Stoppable {
  Context context;
  Context::StopFn stop;
};

inline Stoppable Context::Child() const { return ChildUntil(Clock::time_point::max()); }
inline Stoppable Context::ChildFor(Clock::duration d) const { return ChildUntil(Clock::now() + d); }

}  // namespace core
