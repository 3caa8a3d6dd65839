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

struct FieldNode {
  std::shared_ptr<const FieldNode> parent;
  std::type_index key;
  std::any value;
};

struct StopState : std::enable_shared_from_this<StopState> {
  Mutex mu;
  std::condition_variable cv;
  bool stopped GUARDED_BY(mu) = false;
  // Set before the state is shared, never changed after.
  std::optional<Context::Clock::time_point> deadline;
  std::vector<std::weak_ptr<StopState>> children GUARDED_BY(mu);

  bool DeadlinePassed() const { return deadline.has_value() && Context::Clock::now() >= *deadline; }

  void Stop() EXCLUDES(mu) {
    std::vector<std::weak_ptr<StopState>> kids;
    {
      MutexLock lk(mu);
      if (stopped) return;
      stopped = true;
      kids.swap(children);
    }
    cv.notify_all();
    for (auto& w : kids) {
      if (auto c = w.lock()) c->Stop();
    }
  }
};

}  // namespace detail

Context Context::WithField(std::type_index key, std::any value) const {
  Context c = *this;
  c.fields_ = std::make_shared<const detail::FieldNode>(detail::FieldNode{fields_, key, std::move(value)});
  return c;
}

const std::any* Context::FindField(std::type_index key) const {
  for (const detail::FieldNode* n = fields_.get(); n != nullptr; n = n->parent.get()) {
    if (n->key == key) return &n->value;
  }
  return nullptr;
}

Context::Stoppable Context::ChildUntil(Clock::time_point deadline) const {
  auto st = std::make_shared<detail::StopState>();
  if (deadline != Clock::time_point::max()) st->deadline = deadline;
  if (stop_) {
    MutexLock lk(stop_->mu);
    // The new state is not shared yet; its lock only keeps the rule that its
    // flags are written with it held.
    MutexLock own(st->mu);
    if (stop_->deadline && (!st->deadline || *stop_->deadline < *st->deadline)) {
      st->deadline = stop_->deadline;
    }
    if (stop_->stopped) {
      st->stopped = true;
    } else {
      stop_->children.push_back(st);
    }
  }
  Context c = *this;
  c.stop_ = st;
  std::weak_ptr<detail::StopState> weak = st;
  return {c, [weak] {
            if (auto s = weak.lock()) s->Stop();
          }};
}

std::optional<Context::Clock::time_point> Context::Deadline() const {
  if (!stop_) return std::nullopt;
  MutexLock lk(stop_->mu);
  return stop_->deadline;
}

bool Context::Stopped() const {
  if (!stop_) return false;
  {
    MutexLock lk(stop_->mu);
    if (stop_->stopped) return true;
  }
  if (stop_->DeadlinePassed()) {
    stop_->Stop();
    return true;
  }
  return false;
}

bool Context::WaitFor(Clock::duration d) const {
  if (!stop_) {
    // Nothing can wake us: a plain sleep, still interruptible by nobody.
    std::this_thread::sleep_for(d);
    return false;
  }
  auto until = Clock::now() + d;
  detail::StopState& st = *stop_;
  MutexLock lk(st.mu);
  const bool by_deadline = st.deadline && *st.deadline <= until;
  if (by_deadline) until = *st.deadline;
  if (st.cv.wait_until(lk.Native(), until, [&]() REQUIRES(st.mu) { return st.stopped; })) return true;
  if (by_deadline) {
    lk.Unlock();
    stop_->Stop();
    return true;
  }
  return false;
}

bool Context::WaitFor(Clock::duration d, core::Clock& clock) const {
  if (&clock == &SystemClock()) return WaitFor(d);
  const core::Clock::Steady::time_point until = clock.Now() + d;
  if (!stop_) {
    // Nothing can end the pause early: wait on the clock alone (the lock
    // guards nothing; the wait needs one).
    std::mutex mu;
    std::condition_variable cv;
    std::unique_lock lk(mu);
    clock.WaitUntil(lk, cv, until, [] { return false; });
    return false;
  }
  {
    detail::StopState& st = *stop_;
    MutexLock lk(st.mu);
    // The deadline is a time of the system's steady clock, not of `clock`:
    // it is read again whenever the wait looks at its condition.
    const bool done =
        clock.WaitUntil(lk.Native(), st.cv, until, [&]() REQUIRES(st.mu) { return st.stopped || st.DeadlinePassed(); });
    if (!done) return false;
    if (st.stopped) return true;
  }
  stop_->Stop();
  return true;
}

}  // namespace core
