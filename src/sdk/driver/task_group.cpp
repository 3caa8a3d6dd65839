#include "sdk/driver/task_group.h"

#include <fmt/format.h>

#include <exception>
#include <utility>

namespace sdk {

TaskGroup::TaskGroup(size_t limit, Escaped escaped, Starter starter)
    : limit_(limit), escaped_(std::move(escaped)), starter_(std::move(starter)) {}

TaskGroup::~TaskGroup() { Close(); }

TaskGroup::Slot::~Slot() {
  if (group_ != nullptr) group_->Release();
}

TaskGroup::Slot& TaskGroup::Slot::operator=(Slot&& other) noexcept {
  if (this != &other) {
    if (group_ != nullptr) group_->Release();
    group_ = std::exchange(other.group_, nullptr);
  }
  return *this;
}

core::Status TaskGroup::Slot::Launch(Task task) && {
  TaskGroup* g = std::exchange(group_, nullptr);
  if (g == nullptr) return core::Error("启动处理线程失败: 名额已用过");
  return g->Start(std::move(task));
}

std::optional<TaskGroup::Slot> TaskGroup::TryReserve() {
  JoinFinished();
  core::MutexLock lk(mu_);
  if (closed_ || active_ >= limit_) return std::nullopt;
  ++active_;
  return Slot(this);
}

core::Status TaskGroup::Start(Task task) {
  core::MutexLock lk(mu_);
  const uint64_t id = next_id_++;
  // The entry is made before the thread exists, so that no allocation can
  // fail while a started thread has no owner; the thread's own Finish takes
  // the lock and so finds the entry filled in.
  std::map<uint64_t, std::thread>::iterator it;
  try {
    it = running_.emplace(id, std::thread()).first;
  } catch (const std::exception& e) {
    lk.Unlock();
    Release();
    return core::Errorf("启动处理线程失败: {}", e.what());
  }
  auto body = [this, id, task = std::move(task)]() mutable {
    try {
      task();
    } catch (const std::exception& e) {
      if (escaped_) escaped_(e.what());
    } catch (...) {
      if (escaped_) escaped_("未知异常");
    }
    task = nullptr;  // what the task captured goes before it counts as finished
    Finish(id);
  };
  try {
    it->second = starter_ ? starter_(std::move(body)) : std::thread(std::move(body));
  } catch (const std::exception& e) {
    running_.erase(it);
    lk.Unlock();
    Release();
    return core::Errorf("启动处理线程失败: {}", e.what());
  }
  return core::Status::Ok();
}

void TaskGroup::Release() noexcept {
  core::MutexLock lk(mu_);
  --active_;
  idle_.notify_all();
}

void TaskGroup::Finish(uint64_t id) noexcept {
  core::MutexLock lk(mu_);
  // Moving the map node allocates nothing, so this cannot fail half-way.
  auto node = running_.extract(id);
  if (!node.empty()) finished_.insert(std::move(node));
  --active_;
  idle_.notify_all();
}

void TaskGroup::JoinFinished() {
  std::map<uint64_t, std::thread> done;
  {
    core::MutexLock lk(mu_);
    done.swap(finished_);
  }
  for (auto& [id, t] : done) {
    if (t.joinable()) t.join();
  }
}

void TaskGroup::Close() {
  {
    core::MutexLock lk(mu_);
    closed_ = true;
    idle_.wait(lk.Native(), [&]() REQUIRES(mu_) { return active_ == 0; });
  }
  JoinFinished();
}

size_t TaskGroup::active() const {
  core::MutexLock lk(mu_);
  return active_;
}

}  // namespace sdk
