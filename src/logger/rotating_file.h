// A log file that is rotated by size.
//
// Before a write that would make the file larger than the limit, the file is
// closed and renamed to "<base>-<UTC yyyy-mm-ddTHH-MM-SS.mmm><ext>" in the same
// directory and a new file is started. After each rotation a background
// thread deletes backups beyond the newest `max_backups` and those older than
// `max_age_days`, and gzips the rest (suffix ".gz").
//
// Thread-safety: Write may be called from any thread; each write and rotation
// holds the file's own lock. Clean-up runs on the writer's one background
// thread, which the destructor joins.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "core/unique_fd.h"
#include "logger/sink.h"

namespace logger {

struct RotatingFileOptions {
  std::string path;
  int64_t max_bytes = int64_t{100} * 1048576;  // a single record above this is refused
  uint64_t max_backups = 0;                    // 0 keeps every backup
  int64_t max_age_days = 0;                    // 0: no age limit
  bool compress = true;
  // The wall clock used for backup names and ages (tests inject their own).
  std::function<std::chrono::system_clock::time_point()> now = [] { return std::chrono::system_clock::now(); };
};

class RotatingFile final : public Writer {
 public:
  explicit RotatingFile(RotatingFileOptions opts);
  ~RotatingFile() override;
  RotatingFile(const RotatingFile&) = delete;
  RotatingFile& operator=(const RotatingFile&) = delete;

  core::Status Write(std::string_view data) override;
  // Coalesces records between rotations; rotation is still decided per record.
  void WriteRecords(const std::deque<std::string>& records) override;
  // Closes the current file and starts a new one now.
  core::Status Rotate();
  // Waits until the background clean-up has nothing left to do (tests).
  void WaitIdle();

  // The backup name for a rotation at time `t` (UTC).
  static std::string BackupName(const std::string& path, std::chrono::system_clock::time_point t);

 private:
  core::Status WriteLocked(std::string_view data) REQUIRES(mu_);
  core::Status OpenExistingOrNew(size_t write_len) REQUIRES(mu_);
  core::Status OpenNew() REQUIRES(mu_);
  void CloseFile() REQUIRES(mu_);
  void RequestMill() EXCLUDES(mill_mu_);
  void MillLoop() EXCLUDES(mill_mu_);
  void MillOnce();

  const RotatingFileOptions opts_;
  core::Mutex mu_;  // the file
  core::UniqueFd fd_ GUARDED_BY(mu_);
  int64_t size_ GUARDED_BY(mu_) = 0;

  core::Mutex mill_mu_;
  std::condition_variable mill_cv_;
  bool mill_pending_ GUARDED_BY(mill_mu_) = false;
  bool mill_busy_ GUARDED_BY(mill_mu_) = false;
  bool stop_ GUARDED_BY(mill_mu_) = false;
  std::thread mill_;
};

}  // namespace logger
