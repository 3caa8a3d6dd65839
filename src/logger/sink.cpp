/*
 * Moves log records from callers to an output, either directly under a lock (SyncSink) or through
 * a bounded queue (AsyncSink). AsyncSink::Write only appends under mu_; Run swaps out the whole
 * queue and hands it to the writer unlocked, so slow output does not hold up callers. FdWriter
 * joins such a batch into chunks of up to 256 KiB, larger only for a single bigger record.
 */
#include "logger/sink.h"

#include <errno.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <chrono>

namespace logger {

FdWriter::FdWriter(int fd) : fd_(fd) {
  // A daemon must survive a closed log pipe: turn the signal into EPIPE.
  struct sigaction old {};
  // A handler or ignore setting already in place is left alone.
  if (::sigaction(SIGPIPE, nullptr, &old) == 0 && old.sa_handler == SIG_DFL) {
    ::signal(SIGPIPE, SIG_IGN);
  }
}

core::Status FdWriter::Write(std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return core::Errorf("write: {}", ::strerror(errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return core::Status::Ok();
}

void FdWriter::WriteRecords(const std::deque<std::string>& records) {
  constexpr size_t kChunk = 256u << 10;
  std::string buf;
  buf.reserve(kChunk);
  for (const std::string& r : records) {
    if (!buf.empty() && buf.size() + r.size() > kChunk) {
      (void)Write(buf);
      buf.clear();
    }
    buf += r;
  }
  if (!buf.empty()) (void)Write(buf);
}

void SyncSink::Write(std::string_view record) noexcept {
  try {
    core::MutexLock lk(mu_);
    (void)w_->Write(record);
  } catch (...) {
    // The record is lost; logging never throws.
  }
}

AsyncSink::AsyncSink(std::unique_ptr<Writer> w, size_t max_queued_bytes)
    : w_(std::move(w)), max_bytes_(max_queued_bytes), thread_([this] { Run(); }) {}

AsyncSink::~AsyncSink() {
  Flush();
  {
    core::MutexLock lk(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

void AsyncSink::Write(std::string_view record) noexcept {
  try {
    bool wake = false;
    {
      core::MutexLock lk(mu_);
      if (queued_bytes_ + record.size() > max_bytes_) {
        dropped_.fetch_add(1, std::memory_order_relaxed);
        return;
      }
      // The writer takes the whole queue at once: only the first record of a
      // batch needs to wake it.
      wake = queue_.empty();
      queue_.emplace_back(record);
      queued_bytes_ += record.size();
    }
    if (wake) cv_.notify_one();
  } catch (...) {
    dropped_.fetch_add(1, std::memory_order_relaxed);
  }
}

void AsyncSink::Flush() noexcept {
  try {
    core::MutexLock lk(mu_);
    // writing_ matters because Run empties the queue before the batch has reached the writer.
    idle_cv_.wait_for(lk.Native(), std::chrono::seconds(2),
                      [this]() REQUIRES(mu_) { return queue_.empty() && !writing_; });
  } catch (...) {
  }
}

void AsyncSink::Run() {
  std::deque<std::string> batch;
  core::MutexLock lk(mu_);
  for (;;) {
    cv_.wait(lk.Native(), [this]() REQUIRES(mu_) { return stop_ || !queue_.empty(); });
    // stop_ ends the loop only once the queue is empty, so records still waiting at shutdown are
    // written.
    if (queue_.empty()) {
      if (stop_) return;
      continue;
    }
    batch.swap(queue_);
    // The limit covers waiting records only: the batch being written no longer counts, so up to
    // about twice max_bytes_ can be held.
    queued_bytes_ = 0;
    writing_ = true;
    lk.Unlock();
    w_->WriteRecords(batch);  // a failed write loses its records
    batch.clear();
    lk.Lock();
    writing_ = false;
    if (queue_.empty()) idle_cv_.notify_all();
  }
}

}  // namespace logger
