#include "core/context.h"

#include "core/clock.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "core/mutex.h"

namespace core {
namespace detail {

struct ValueNode {
  std::shared_ptr<const ValueNode> parent;
  std::type_index key;
  std::any value;
};

struct CancelState : std::enable_shared_from_this<CancelState> {
  Mutex mu;
  std::condition_variable cv;
  bool cancelled GUARDED_BY(mu) = false;
  bool by_deadline GUARDED_BY(mu) = false;
  // Set before the state is shared, never changed after.
  std::optional<Context::Clock::time_point> deadline;
  std::vector<std::weak_ptr<CancelState>> children GUARDED_BY(mu);

  bool DeadlinePassed() const { return deadline.has_value() && Context::Clock::now() >= *deadline; }

  void Cancel(bool deadline_reason) EXCLUDES(mu) {
    std::vector<std::weak_ptr<CancelState>> kids;
    {
      MutexLock lk(mu);
      if (cancelled) return;
      cancelled = true;
      by_deadline = deadline_reason;
      kids.swap(children);
    }
    cv.notify_all();
    for (auto& w : kids) {
      if (auto c = w.lock()) c->Cancel(deadline_reason);
    }
  }
};

}  // namespace detail

Context Context::Background() { return Context(); }

Context Context::WithValueImpl(std::type_index key, std::any value) const {
  Context c = *this;
  c.values_ = std::make_shared<const detail::ValueNode>(detail::ValueNode{values_, key, std::move(value)});
  return c;
}

const std::any* Context::ValueImpl(std::type_index key) const {
  for (const detail::ValueNode* n = values_.get(); n != nullptr; n = n->parent.get()) {
    if (n->key == key) return &n->value;
  }
  return nullptr;
}

std::pair<Context, Context::CancelFunc> Context::WithCancel() const { return WithDeadline(Clock::time_point::max()); }

std::pair<Context, Context::CancelFunc> Context::WithDeadline(Clock::time_point deadline) const {
  auto st = std::make_shared<detail::CancelState>();
  if (deadline != Clock::time_point::max()) st->deadline = deadline;
  if (cancel_) {
    MutexLock lk(cancel_->mu);
    // The new state is not shared yet; its lock only keeps the rule that its
    // flags are written with it held.
    MutexLock own(st->mu);
    if (cancel_->deadline && (!st->deadline || *cancel_->deadline < *st->deadline)) {
      st->deadline = cancel_->deadline;
    }
    if (cancel_->cancelled) {
      st->cancelled = true;
      st->by_deadline = cancel_->by_deadline;
    } else {
      cancel_->children.push_back(st);
    }
  }
  Context c = *this;
  c.cancel_ = st;
  std::weak_ptr<detail::CancelState> weak = st;
  return {c, [weak] {
            if (auto s = weak.lock()) s->Cancel(false);
          }};
}

std::optional<Context::Clock::time_point> Context::Deadline() const {
  if (!cancel_) return std::nullopt;
  MutexLock lk(cancel_->mu);
  return cancel_->deadline;
}

bool Context::Done() const {
  if (!cancel_) return false;
  {
    MutexLock lk(cancel_->mu);
    if (cancel_->cancelled) return true;
  }
  if (cancel_->DeadlinePassed()) {
    cancel_->Cancel(true);
    return true;
  }
  return false;
}

Status Context::Err() const {
  if (!Done()) return Status::Ok();
  MutexLock lk(cancel_->mu);
  return Error(cancel_->by_deadline ? "context deadline exceeded" : "context canceled");
}

bool Context::WaitFor(Clock::duration d) const {
  if (!cancel_) {
    // Nothing can wake us: a plain sleep, still interruptible by nobody.
    std::this_thread::sleep_for(d);
    return false;
  }
  auto until = Clock::now() + d;
  detail::CancelState& st = *cancel_;
  MutexLock lk(st.mu);
  const bool by_deadline = st.deadline && *st.deadline <= until;
  if (by_deadline) until = *st.deadline;
  if (st.cv.wait_until(lk.Native(), until, [&]() REQUIRES(st.mu) { return st.cancelled; })) return true;
  if (by_deadline) {
    lk.Unlock();
    cancel_->Cancel(true);
    return true;
  }
  return false;
}

bool Context::WaitFor(Clock::duration d, core::Clock& clock) const {
  if (&clock == &SystemClock()) return WaitFor(d);
  const core::Clock::Steady::time_point until = clock.Now() + d;
  if (!cancel_) {
    // Nothing can end the pause early: wait on the clock alone (the lock
    // guards nothing; the wait needs one).
    std::mutex mu;
    std::condition_variable cv;
    std::unique_lock lk(mu);
    clock.WaitUntil(lk, cv, until, [] { return false; });
    return false;
  }
  {
    detail::CancelState& st = *cancel_;
    MutexLock lk(st.mu);
    // The deadline is a time of the system's steady clock, not of `clock`:
    // it is read again whenever the wait looks at its condition.
    const bool done = clock.WaitUntil(lk.Native(), st.cv, until,
                                      [&]() REQUIRES(st.mu) { return st.cancelled || st.DeadlinePassed(); });
    if (!done) return false;
    if (st.cancelled) return true;
  }
  cancel_->Cancel(true);
  return true;
}

}  // namespace core
