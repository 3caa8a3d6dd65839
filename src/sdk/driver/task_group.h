// An owned, bounded group of task threads.
//
// Each task runs on a thread of its own. At most `limit` tasks are reserved
// or running at once: TryReserve hands out a Slot while there is room and
// nothing when the group is full, so the caller can refuse the work before
// doing any of it; Slot::Launch then starts the thread. A slot that is never
// launched gives its room back when it is destroyed.
//
// Failures stay inside the group: a task that throws is caught (the
// `escaped` callback gets its text) and still counts as finished; a thread
// that cannot be started (std::system_error, std::bad_alloc) makes Launch
// return an error and gives the room back. Nothing here ends the process.
//
// Close (and the destructor) refuses new reservations, waits for every task
// reserved or running, and joins their threads. The state a task captured is
// destroyed before the task counts as finished, so once Close returns no
// task touches anything any more.
//
// Thread-safety: every operation may be called from any thread, except that
// Close and the destructor must not be called from one of the group's own
// tasks (it would wait for itself).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

#include "core/mutex.h"
#include "core/status.h"

namespace sdk {

class TaskGroup {
 public:
  using Task = std::function<void()>;
  // Starts a thread running the function; the default is std::thread. Tests
  // pass one that fails.
  using Starter = std::function<std::thread(Task)>;
  // Told the text of a failure that escaped a task.
  using Escaped = std::function<void(std::string_view)>;

  class Slot {
   public:
    Slot(Slot&& other) noexcept : group_(std::exchange(other.group_, nullptr)) {}
    Slot& operator=(Slot&& other) noexcept;
    Slot(const Slot&) = delete;
    ~Slot();
    // Runs `task` on a thread of its own; the slot is used up either way.
    // Fails with "启动处理线程失败: <reason>" when no thread could be started.
    core::Status Launch(Task task) &&;

   private:
    friend class TaskGroup;
    explicit Slot(TaskGroup* g) : group_(g) {}
    TaskGroup* group_;
  };

  explicit TaskGroup(size_t limit, Escaped escaped = {}, Starter starter = {});
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Room for one task, or nothing when `limit` are reserved or running or the
  // group is closed.
  std::optional<Slot> TryReserve() EXCLUDES(mu_);
  // Refuses new work, waits for every reserved or running task, joins.
  void Close() EXCLUDES(mu_);

  // Tasks reserved or running now.
  size_t active() const EXCLUDES(mu_);
  size_t limit() const { return limit_; }

 private:
  core::Status Start(Task task) EXCLUDES(mu_);
  void Release() noexcept EXCLUDES(mu_);
  void Finish(uint64_t id) noexcept EXCLUDES(mu_);
  void JoinFinished() EXCLUDES(mu_);

  const size_t limit_;
  const Escaped escaped_;
  const Starter starter_;
  mutable core::Mutex mu_;
  std::condition_variable idle_;
  size_t active_ GUARDED_BY(mu_) = 0;
  bool closed_ GUARDED_BY(mu_) = false;
  uint64_t next_id_ GUARDED_BY(mu_) = 0;
  std::map<uint64_t, std::thread> running_ GUARDED_BY(mu_);
  std::map<uint64_t, std::thread> finished_ GUARDED_BY(mu_);  // ended, to be joined
};

}  // namespace sdk
