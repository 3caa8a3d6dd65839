// Where log records go.
//
// A `Writer` puts bytes somewhere (a file descriptor, a rotated file) and may
// block or fail. A `Sink` takes whole records from loggers and must never
// throw nor block its caller on a broken output: `AsyncSink` hands records to
// one background thread through a bounded queue and drops records (counting
// them) when the queue is full.
//
// Thread-safety: every Sink owns its locking; Write and Flush may be called
// from any number of threads at once. A Writer is used by one thread at a
// time (its sink serialises the calls).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "core/mutex.h"
#include "core/status.h"

namespace logger {

class Writer {
 public:
  virtual ~Writer() = default;
  virtual core::Status Write(std::string_view data) = 0;
  // Writes whole records in order; a failed record is lost, the rest still go.
  virtual void WriteRecords(const std::deque<std::string>& records) {
    for (const std::string& r : records) (void)Write(r);
  }
};

// Writes to a file descriptor it does not own (standard output or error).
// A closed pipe (EPIPE) loses the data without raising SIGPIPE.
class FdWriter final : public Writer {
 public:
  explicit FdWriter(int fd);
  core::Status Write(std::string_view data) override;
  // Coalesces the records into few large writes.
  void WriteRecords(const std::deque<std::string>& records) override;

 private:
  int fd_;
};

class Sink {
 public:
  virtual ~Sink() = default;
  // Takes one complete record, line break included.
  virtual void Write(std::string_view record) noexcept = 0;
  // Waits (bounded) until records taken so far have been handed to the output.
  virtual void Flush() noexcept {}
  // The longest record the sink can ever take; a longer one is dropped.
  virtual size_t MaxRecordBytes() const noexcept { return SIZE_MAX; }
  // Counts a record that was dropped before it reached the sink because it
  // could never fit.
  virtual void CountDropped() noexcept {}
};

// Serialises writes on the caller's thread; for outputs that cannot block.
class SyncSink final : public Sink {
 public:
  explicit SyncSink(std::unique_ptr<Writer> w) : w_(std::move(w)) {}
  void Write(std::string_view record) noexcept override;

 private:
  core::Mutex mu_;
  const std::unique_ptr<Writer> w_ PT_GUARDED_BY(mu_);
};

// Queues records for a background thread that owns the writer.
class AsyncSink final : public Sink {
 public:
  explicit AsyncSink(std::unique_ptr<Writer> w, size_t max_queued_bytes = 16u << 20);
  ~AsyncSink() override;  // writes what is queued (bounded wait), then stops
  AsyncSink(const AsyncSink&) = delete;
  AsyncSink& operator=(const AsyncSink&) = delete;

  void Write(std::string_view record) noexcept override;
  void Flush() noexcept override;
  size_t MaxRecordBytes() const noexcept override { return max_bytes_; }
  void CountDropped() noexcept override { dropped_.fetch_add(1, std::memory_order_relaxed); }
  // Records dropped because the queue was full (or they could never fit).
  uint64_t dropped() const { return dropped_.load(std::memory_order_relaxed); }

 private:
  void Run() EXCLUDES(mu_);

  std::unique_ptr<Writer> w_;  // the writer thread's alone
  const size_t max_bytes_;
  core::Mutex mu_;
  std::condition_variable cv_;       // work for the writer thread
  std::condition_variable idle_cv_;  // queue drained
  std::deque<std::string> queue_ GUARDED_BY(mu_);
  size_t queued_bytes_ GUARDED_BY(mu_) = 0;
  bool writing_ GUARDED_BY(mu_) = false;
  bool stop_ GUARDED_BY(mu_) = false;
  std::atomic<uint64_t> dropped_{0};
  std::thread thread_;
};

}  // namespace logger
