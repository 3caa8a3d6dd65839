/*
 * Appends log data to one file, moves it aside under a UTC-stamped name when it fills, and tidies
 * those backups on a second thread. Writers hold mu_, which covers the descriptor and the running
 * size_; WriteLocked opens or rotates on demand. RequestMill sets a flag under mill_mu_ and wakes
 * MillLoop, which runs MillOnce with neither lock held. Backups are found again by parsing the
 * names BackupName produced, so naming and parsing must change together.
 */
#include "logger/rotating_file.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <vector>

namespace logger {
namespace fs = std::filesystem;
namespace {

constexpr int kDefaultMode = 0644;

struct NameParts {
  std::string dir, prefix, ext;  // prefix = base name without extension + "-"
};

NameParts Split(const std::string& path) {
  const fs::path p(path);
  NameParts n;
  n.dir = p.parent_path().empty() ? std::string(".") : p.parent_path().string();
  n.ext = p.extension().string();
  n.prefix = p.stem().string() + "-";
  return n;
}

// Parses a backup time such as "2026-12-15T21-04-05.000"; false when the text is not one.
bool ParseStamp(const std::string& s, std::chrono::system_clock::time_point* out) {
  if (s.size() != 23) return false;
  struct tm tm {};
  int ms = 0;
  char tail = 0;
  // The trailing %c catches leftover text: exactly 7 conversions means the milliseconds ended the
  // string, while an eighth means something followed them.
  if (std::sscanf(s.c_str(), "%4d-%2d-%2dT%2d-%2d-%2d.%3d%c", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
                  &tm.tm_min, &tm.tm_sec, &ms, &tail) != 7) {
    return false;
  }
  // struct tm counts years from 1900 and months from 0, so 2026-12 becomes 126 and 11. The name
  // holds UTC, hence timegm rather than mktime, which would apply the local zone.
  tm.tm_year -= 1900;
  tm.tm_mon -= 1;
  const time_t secs = ::timegm(&tm);
  *out = std::chrono::system_clock::from_time_t(secs) + std::chrono::milliseconds(ms);
  return true;
}

core::Status GzipFile(const std::string& src, const std::string& dst) {
  const core::UniqueFd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return core::Errorf("failed to open log file: {}", ::strerror(errno));
  struct stat st {};
  ::fstat(in.get(), &st);
  gzFile out = ::gzopen(dst.c_str(), "wb");
  if (out == nullptr) return core::Errorf("failed to open compressed log file: {}", dst);
  std::vector<char> buf(1 << 16);
  bool ok = true;
  for (;;) {
    const ssize_t n = ::read(in.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = n == 0;
      break;
    }
    if (::gzwrite(out, buf.data(), static_cast<unsigned>(n)) != n) {
      ok = false;
      break;
    }
  }
  // gzclose writes out what zlib still buffers, so its result counts too. It stands first in the
  // expression so that it runs even after an earlier failure. The source is unlinked only past
  // this check, so a failed compression leaves the plain backup for a later pass.
  ok = (::gzclose(out) == Z_OK) && ok;
  if (!ok) {
    ::unlink(dst.c_str());
    return core::Errorf("failed to compress log file {}", src);
  }
  ::chmod(dst.c_str(), st.st_mode & 07777);
  ::unlink(src.c_str());
  return core::Status::Ok();
}

}  // namespace

std::string RotatingFile::BackupName(const std::string& path, std::chrono::system_clock::time_point t) {
  const NameParts n = Split(path);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  // Integer division rounds toward zero, so times before 1970 need one second less: -1 ms gives
  // second -1 and, below, millisecond 999.
  const time_t secs = static_cast<time_t>(ms / 1000 - (ms % 1000 < 0 ? 1 : 0));
  struct tm tm {};
  ::gmtime_r(&secs, &tm);
  char stamp[48];
  std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d-%02d-%02d.%03d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(((ms % 1000) + 1000) % 1000));
  return (fs::path(n.dir) / (n.prefix + stamp + n.ext)).string();
}

// mill_ is the last member declared, so the options, mutex, condition variable and flags exist
// before the thread that uses them starts.
RotatingFile::RotatingFile(RotatingFileOptions opts) : opts_(std::move(opts)), mill_([this] { MillLoop(); }) {}

RotatingFile::~RotatingFile() {
  {
    core::MutexLock lk(mill_mu_);
    stop_ = true;
  }
  mill_cv_.notify_all();
  mill_.join();
  CloseFile();
}

core::Status RotatingFile::Write(std::string_view data) {
  core::MutexLock lk(mu_);
  return WriteLocked(data);
}

void RotatingFile::WriteRecords(const std::deque<std::string>& records) {
  core::MutexLock lk(mu_);
  std::string buf;
  for (const std::string& r : records) {
    // Whatever would cross the size limit goes out first, so the check below
    // sees the file as it is.
    const auto len = static_cast<int64_t>(r.size());
    // Example with a limit of 100: size_ 60, 30 buffered and a record of 20 make 110, so the 30 go
    // out first. size_ is then 90, and the next check passes the record to WriteLocked, which
    // rotates.
    if (!buf.empty() && (!fd_ || size_ + static_cast<int64_t>(buf.size()) + len > opts_.max_bytes ||
                         buf.size() + r.size() > (256u << 10))) {
      (void)WriteLocked(buf);
      buf.clear();
    }
    if (!fd_ || size_ + len > opts_.max_bytes) {
      (void)WriteLocked(r);  // opens, rotates or refuses as a single record would
      continue;
    }
    buf += r;
  }
  if (!buf.empty()) (void)WriteLocked(buf);
}

core::Status RotatingFile::WriteLocked(std::string_view data) {
  const int64_t len = static_cast<int64_t>(data.size());
  if (len > opts_.max_bytes) {
    return core::Errorf("write length {} exceeds maximum file size {}", len, opts_.max_bytes);
  }
  if (!fd_) {
    if (auto st = OpenExistingOrNew(data.size()); !st.ok()) return st;
  }
  if (size_ + len > opts_.max_bytes) {
    // fd_ stays empty if OpenNew fails, so the next write starts again at OpenExistingOrNew
    // instead of using a stale descriptor.
    CloseFile();
    if (auto st = OpenNew(); !st.ok()) return st;
    RequestMill();
  }
  while (!data.empty()) {
    const ssize_t n = ::write(fd_.get(), data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return core::Errorf("write {}: {}", opts_.path, ::strerror(errno));
    }
    size_ += n;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return core::Status::Ok();
}

core::Status RotatingFile::Rotate() {
  core::MutexLock lk(mu_);
  CloseFile();
  auto st = OpenNew();
  if (st.ok()) RequestMill();
  return st;
}

core::Status RotatingFile::OpenExistingOrNew(size_t write_len) {
  RequestMill();
  struct stat st {};
  if (::stat(opts_.path.c_str(), &st) != 0) return OpenNew();
  // Stricter than the check in WriteLocked: with a limit of 100, a 90-byte file found on disk is
  // rotated for a 10-byte write, while one already open may be filled to exactly 100.
  if (st.st_size + static_cast<int64_t>(write_len) >= opts_.max_bytes) return OpenNew();
  core::UniqueFd fd(::open(opts_.path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
  if (!fd) return OpenNew();
  fd_ = std::move(fd);
  size_ = st.st_size;
  return core::Status::Ok();
}

core::Status RotatingFile::OpenNew() {
  std::error_code ec;
  fs::create_directories(Split(opts_.path).dir, ec);
  int mode = kDefaultMode;
  struct stat st {};
  if (::stat(opts_.path.c_str(), &st) == 0) {
    mode = static_cast<int>(st.st_mode & 07777);
    const std::string backup = BackupName(opts_.path, opts_.now());
    // The rename must precede the open below, whose O_TRUNC would otherwise wipe the old contents;
    // a failed rename therefore returns.
    if (::rename(opts_.path.c_str(), backup.c_str()) != 0) {
      return core::Errorf("can't rename log file: {}", ::strerror(errno));
    }
  }
  core::UniqueFd fd(::open(opts_.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (!fd) return core::Errorf("can't open new logfile: {}", ::strerror(errno));
  fd_ = std::move(fd);
  size_ = 0;
  return core::Status::Ok();
}

void RotatingFile::CloseFile() { fd_.Reset(); }

void RotatingFile::RequestMill() {
  {
    core::MutexLock lk(mill_mu_);
    mill_pending_ = true;
  }
  mill_cv_.notify_all();
}

void RotatingFile::WaitIdle() {
  core::MutexLock lk(mill_mu_);
  // Both flags are needed: MillLoop clears mill_pending_ when a pass begins, not when it ends.
  mill_cv_.wait(lk.Native(), [this]() REQUIRES(mill_mu_) { return !mill_pending_ && !mill_busy_; });
}

void RotatingFile::MillLoop() {
  core::MutexLock lk(mill_mu_);
  for (;;) {
    mill_cv_.wait(lk.Native(), [this]() REQUIRES(mill_mu_) { return stop_ || mill_pending_; });
    if (stop_) return;
    // Cleared before the pass, so a request made while it runs triggers another one; several such
    // requests merge into one.
    mill_pending_ = false;
    mill_busy_ = true;
    lk.Unlock();
    try {
      MillOnce();
    } catch (...) {
      // Clean-up is best effort; the next rotation tries again.
    }
    lk.Lock();
    mill_busy_ = false;
    mill_cv_.notify_all();
  }
}

void RotatingFile::MillOnce() {
  if (opts_.max_backups == 0 && opts_.max_age_days <= 0 && !opts_.compress) return;
  const NameParts n = Split(opts_.path);
  struct Backup {
    std::string path;
    std::string base;  // name without ".gz"
    std::chrono::system_clock::time_point t;
    bool gz;
  };
  std::vector<Backup> files;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(n.dir, ec)) {
    if (!e.is_regular_file(ec)) continue;
    std::string name = e.path().filename().string();
    bool gz = false;
    if (name.size() > 3 && name.ends_with(".gz")) {
      gz = true;
      name.resize(name.size() - 3);
    }
    if (!name.starts_with(n.prefix) || !name.ends_with(n.ext)) continue;
    // With prefix "app-" and ext ".log", "app-notes.log" leaves "notes", which ParseStamp refuses,
    // so that file is left alone. The live "app.log" already fails the prefix test.
    const std::string stamp = name.substr(n.prefix.size(), name.size() - n.prefix.size() - n.ext.size());
    std::chrono::system_clock::time_point t;
    if (!ParseStamp(stamp, &t)) continue;
    files.push_back({e.path().string(), name, t, gz});
  }
  std::sort(files.begin(), files.end(), [](const Backup& a, const Backup& b) { return a.t > b.t; });

  std::vector<Backup> keep;
  if (opts_.max_backups > 0) {
    std::map<std::string, bool> preserved;
    for (const Backup& f : files) {
      // A plain backup and its ".gz" share one base and count as one. With max_backups 2, the two
      // newest names survive and older ones are unlinked.
      preserved[f.base] = true;
      if (preserved.size() > opts_.max_backups) {
        ::unlink(f.path.c_str());
      } else {
        keep.push_back(f);
      }
    }
  } else {
    keep = files;
  }
  if (opts_.max_age_days > 0) {
    const auto cutoff = opts_.now() - std::chrono::hours(24) * opts_.max_age_days;
    std::vector<Backup> young;
    for (const Backup& f : keep) {
      if (f.t < cutoff) {
        ::unlink(f.path.c_str());
      } else {
        young.push_back(f);
      }
    }
    keep.swap(young);
  }
  if (opts_.compress) {
    for (const Backup& f : keep) {
      if (!f.gz) (void)GzipFile(f.path, f.path + ".gz");
    }
  }
}

}  // namespace logger
