/*
 * Keeps messages in first-in, first-out order, either in a deque or in numbered segment files that
 * outlive the process. Messages are numbered in sequence: head is the oldest one kept, tail the
 * next number to give out, and the backlog is empty when they meet. Push appends and, at the
 * bound, gives up the oldest messages, adding their count to *dropped; Get reads by number without
 * removing, and Pop releases the head. The disk form must be opened before use and saves how far
 * Pop got in a position file. Neither form locks, so calls on one backlog must not overlap.
 */
#include "sdk/mq/spool.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <filesystem>

#include <fmt/format.h>

#include "core/assign_or_return.h"
#include "core/unique_fd.h"
#include "logger/logger.h"

namespace mq {

// The size charged against the memory bound, with 16 bytes added per message and 8 per part: a
// 100-byte payload with parts "a" and "bc" counts 116 + 9 + 10 = 135.
uint64_t Message::Bytes() const {
  uint64_t n = payload.size() + 16;
  for (const auto& p : parts) n += p.size() + 8;
  return n;
}

namespace {

constexpr uint32_t kRecordHeader = 8;  // body length + CRC
constexpr uint64_t kMinSegment = 4096;
constexpr uint64_t kMaxSegment = 64ull << 20;
constexpr uint64_t kPositionEvery = 1024;
constexpr uint32_t kPositionMagic = 0x53504f31;  // "SPO1"
constexpr size_t kReadChunk = size_t{256} * 1024;

core::Status TooLarge(uint64_t size, uint64_t bound) {
  return core::Errorf("消息暂存: 消息过大({}字节), 超过暂存上限({}字节)", size, bound);
}

core::Status SysError(const std::string& what, const std::string& path, int err) {
  return core::Errorf("消息暂存: {} {}: {}", what, path, std::strerror(err));
}

// ---- memory ----

class MemoryBacklog final : public Backlog {
 public:
  MemoryBacklog(uint64_t max_messages, uint64_t max_bytes) : max_messages_(max_messages), max_bytes_(max_bytes) {}

  core::Status Push(Message m, uint64_t* dropped) override {
    const uint64_t size = m.Bytes();
    // An oversized message is refused before anything is dropped for it, and the loop below is
    // sure to find room once the queue is empty.
    if (max_messages_ == 0 || size > max_bytes_) return TooLarge(size, max_bytes_);
    while (!q_.empty() && (q_.size() + 1 > max_messages_ || bytes_ + size > max_bytes_)) {
      bytes_ -= q_.front().Bytes();
      q_.pop_front();
      ++head_seq_;
      ++*dropped;
    }
    q_.push_back(std::move(m));
    bytes_ += size;
    return core::Status::Ok();
  }
  uint64_t head() const override { return head_seq_; }
  uint64_t tail() const override { return head_seq_ + q_.size(); }
  // The index is the distance from the head: with head 40, number 42 is q_[2]. The pointer leads
  // into the deque and holds until that message is popped or dropped.
  const Message* Get(uint64_t seq, uint64_t*) override {
    if (seq < head_seq_ || seq >= tail()) return nullptr;
    return &q_[seq - head_seq_];
  }
  void Pop(uint64_t seq) override {
    // A late Pop for a message that Push has dropped meanwhile must not remove its successor.
    if (q_.empty() || seq != head_seq_) return;
    bytes_ -= q_.front().Bytes();
    q_.pop_front();
    ++head_seq_;
  }
  uint64_t bytes() const override { return bytes_; }

 private:
  const uint64_t max_messages_;
  const uint64_t max_bytes_;
  std::deque<Message> q_;
  uint64_t head_seq_ = 0;
  uint64_t bytes_ = 0;
};

// ---- disk ----

using Fd = core::UniqueFd;

// Stores the least significant byte first on every machine: 0x01020304 becomes 04 03 02 01.
void PutU32(std::string* out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out->push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
uint32_t GetU32(const char* p) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(static_cast<uint8_t>(p[i])) << (8 * i);
  return v;
}
uint64_t GetU64(const char* p) { return GetU32(p) | (static_cast<uint64_t>(GetU32(p + 4)) << 32); }

uint32_t Crc(const char* p, size_t n) {
  uLong c = crc32(0L, Z_NULL, 0);
  // zlib takes lengths as uInt: feed large bodies in pieces.
  while (n > 0) {
    const uInt step = static_cast<uInt>(std::min<size_t>(n, 1u << 30));
    c = crc32(c, reinterpret_cast<const Bytef*>(p), step);
    p += step;
    n -= step;
  }
  return static_cast<uint32_t>(c);
}

// One record: header and body. Fails when a topic part cannot be written.
core::Result<std::string> Encode(const Message& m) {
  // The body is a one-byte part count, each part behind a two-byte length, then the payload, which
  // runs to the end and needs no length. Parts "a" and "bc" with payload "hi" take 1 + 3 + 4 + 2 =
  // 10 bytes, 18 with the header. The limits checked here are those of the field widths.
  if (m.parts.size() > 255) return core::Error("消息暂存: 主题层级过多");
  std::string body;
  body.reserve(m.payload.size() + 64);
  body.push_back(static_cast<char>(m.parts.size()));
  for (const auto& p : m.parts) {
    if (p.size() > 0xffff) return core::Error("消息暂存: 主题过长");
    body.push_back(static_cast<char>(p.size() & 0xff));
    body.push_back(static_cast<char>(p.size() >> 8));
    body += p;
  }
  body += m.payload;
  if (body.size() > 0xffffffffull) return core::Error("消息暂存: 消息过大");
  std::string rec;
  rec.reserve(body.size() + kRecordHeader);
  PutU32(&rec, static_cast<uint32_t>(body.size()));
  PutU32(&rec, Crc(body.data(), body.size()));
  rec += body;
  return rec;
}

bool Decode(const char* p, size_t n, Message* m) {
  if (n < 1) return false;
  const size_t count = static_cast<uint8_t>(p[0]);
  size_t at = 1;
  m->parts.clear();
  m->parts.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    if (at + 2 > n) return false;
    const size_t len = static_cast<uint8_t>(p[at]) | (static_cast<size_t>(static_cast<uint8_t>(p[at + 1])) << 8);
    at += 2;
    if (at + len > n) return false;
    m->parts.emplace_back(p + at, len);
    at += len;
  }
  m->payload.assign(p + at, n - at);
  return true;
}

// Twenty digits hold the largest 64-bit number, and the padding fixes the name at 6 + 20 + 4 = 30
// characters, the length SegmentFirst tests for.
std::string SegmentName(uint64_t first) { return fmt::format("spool-{:020}.seg", first); }

// The first sequence number of a segment file name, or nullopt for other names.
std::optional<uint64_t> SegmentFirst(const std::string& name) {
  if (name.size() != 30 || name.compare(0, 6, "spool-") != 0 || name.compare(26, 4, ".seg") != 0) {
    return std::nullopt;
  }
  uint64_t v = 0;
  for (size_t i = 6; i < 26; ++i) {
    if (name[i] < '0' || name[i] > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(name[i] - '0');
  }
  return v;
}

struct SegmentFile {
  uint64_t first;
  std::string path;
  uint64_t size;
};

core::Result<std::vector<SegmentFile>> ListSegments(const std::string& dir) {
  std::vector<SegmentFile> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    const std::string name = e.path().filename().string();
    const auto first = SegmentFirst(name);
    if (!first) continue;
    std::error_code sec;
    const uint64_t size = e.file_size(sec);
    if (sec) continue;
    out.push_back({*first, e.path().string(), size});
  }
  if (ec) return SysError("读取目录失败", dir, ec.value());
  // Directory order is unspecified, while Open and ReadSpool need the oldest segment first.
  std::sort(out.begin(), out.end(), [](const SegmentFile& a, const SegmentFile& b) { return a.first < b.first; });
  return out;
}

std::optional<uint64_t> ReadPosition(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  char buf[16];
  // Layout: the number (8 bytes), its CRC, the magic. A newly created, empty file fails this read,
  // and the callers then start at the oldest segment.
  if (::pread(fd.get(), buf, sizeof buf, 0) != static_cast<ssize_t>(sizeof buf)) return std::nullopt;
  if (GetU32(buf + 12) != kPositionMagic || GetU32(buf + 8) != Crc(buf, 8)) return std::nullopt;
  return GetU64(buf);
}

// Reads the records of one segment file in order through a buffer.
class SegmentReader {
 public:
  enum class Next { kRecord, kEnd, kDamaged };

  core::Status Open(const std::string& path) {
    fd_ = Fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd_) return SysError("打开暂存文件失败", path, errno);
    off_ = 0;
    buf_.clear();
    buf_off_ = 0;
    return core::Status::Ok();
  }
  void Close() { fd_.Reset(); }
  bool open() const { return static_cast<bool>(fd_); }
  uint64_t offset() const { return off_; }

  // The next record into `m` (when not null). kEnd: no complete record
  // follows (end of file or a record still being written); kDamaged: the
  // bytes there are not a record.
  Next Read(Message* m) {
    // off_ moves only past a record that checked out, so after kEnd or kDamaged offset() is the
    // end of the last good one, which is where Open cuts the file. A later call tries the same
    // place again and so finds a record appended since.
    const char* h = At(off_, kRecordHeader);
    if (h == nullptr) return Next::kEnd;
    // Both fields are copied out before the body is fetched, because the second At may refill the
    // buffer and leave h dangling.
    const uint32_t len = GetU32(h);
    const uint32_t crc = GetU32(h + 4);
    // An encoded body has at least its count byte. Without this test a zero-filled stretch would
    // pass as a record, as the CRC of no bytes is also 0.
    if (len == 0) return Next::kDamaged;
    const char* body = At(off_ + kRecordHeader, len);
    if (body == nullptr) return Next::kEnd;
    if (Crc(body, len) != crc) return Next::kDamaged;
    if (m != nullptr && !Decode(body, len, m)) return Next::kDamaged;
    off_ += kRecordHeader + len;
    return Next::kRecord;
  }

 private:
  // `n` bytes at file offset `off`, or nullptr when the file is shorter.
  const char* At(uint64_t off, size_t n) {
    // A request inside the buffered window costs no read; otherwise the window is reloaded
    // starting at `off`. The result is valid until the next call.
    if (off >= buf_off_ && off + n <= buf_off_ + buf_.size()) return buf_.data() + (off - buf_off_);
    buf_.resize(std::max(n, kReadChunk));
    size_t got = 0;
    while (got < buf_.size()) {
      const ssize_t r = ::pread(fd_.get(), buf_.data() + got, buf_.size() - got, static_cast<off_t>(off + got));
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) break;
      got += static_cast<size_t>(r);
    }
    buf_.resize(got);
    buf_off_ = off;
    return got >= n ? buf_.data() : nullptr;
  }

  Fd fd_;
  uint64_t off_ = 0;
  std::string buf_;
  uint64_t buf_off_ = 0;
};

class Spool final : public Backlog {
 public:
  // A segment takes an eighth of the bound, kept between 4 KiB and 64 MiB: a bound of 16 MiB gives
  // segments of 2 MiB. Space is freed by whole segments, so this also sets how much one drop can
  // cost.
  Spool(std::string dir, uint64_t max_bytes, core::Duration fsync)
      : dir_(std::move(dir)),
        max_bytes_(max_bytes),
        segment_max_(std::clamp(max_bytes / 8, kMinSegment, kMaxSegment)),
        fsync_(fsync) {}

  ~Spool() override { Sync(); }

  // Rebuilds the state an earlier run left. Only the last segment is scanned, since the others end
  // where the next file's name begins.
  core::Status Open() {
    std::error_code ec;
    std::filesystem::create_directories(dir_, ec);
    if (ec) return SysError("创建目录失败", dir_, ec.value());
    pos_fd_ = Fd(::open(PositionPath().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (!pos_fd_) return SysError("打开文件失败", PositionPath(), errno);
    ASSIGN_OR_RETURN(std::vector<SegmentFile> files, ListSegments(dir_));
    const std::optional<uint64_t> pos = ReadPosition(PositionPath());
    if (files.empty()) {
      head_seq_ = tail_seq_ = pos.value_or(0);
      return core::Status::Ok();
    }
    // Segments wholly sent are removed.
    const uint64_t start = pos.value_or(files.front().first);
    // With segments starting at 0, 100 and 250 and a position of 120, the first goes because the
    // second already reaches back to 100. The last file stays even when wholly sent, as the next
    // number is worked out from it.
    while (files.size() > 1 && files[1].first <= start) {
      ::unlink(files.front().path.c_str());
      files.erase(files.begin());
    }
    for (const auto& f : files) segments_.push_back(f);
    for (const auto& s : segments_) bytes_ += s.size;

    // The last segment: count its records, cut a torn or damaged tail.
    SegmentFile& tail = segments_.back();
    SegmentReader r;
    RETURN_IF_ERROR(r.Open(tail.path));
    uint64_t count = 0;
    SegmentReader::Next n;
    while ((n = r.Read(nullptr)) == SegmentReader::Next::kRecord) ++count;
    if (r.offset() < tail.size) {
      logger::Warnf("消息暂存: 文件 {} 末尾 {} 字节不完整, 已截去", tail.path, tail.size - r.offset());
      if (::truncate(tail.path.c_str(), static_cast<off_t>(r.offset())) != 0) {
        return SysError("截断暂存文件失败", tail.path, errno);
      }
      bytes_ -= tail.size - r.offset();
      tail.size = r.offset();
    }
    tail_seq_ = tail.first + count;
    // The saved position can lie before the oldest file, as it is written only now and then, or
    // past a tail that was just cut.
    head_seq_ = std::clamp(start, segments_.front().first, tail_seq_);
    RETURN_IF_ERROR(OpenTail());
    // Reset also rewrites the position. Had the tail been cut to 900 under a saved position of
    // 1000, new messages 900 to 999 would otherwise count as sent at the next start.
    if (empty()) Reset();
    return core::Status::Ok();
  }

  core::Status Push(Message m, uint64_t* dropped) override {
    ASSIGN_OR_RETURN(const std::string rec, Encode(m));
    // The limit for one record is a segment, not the whole spool, so that it fits into a fresh
    // segment.
    if (rec.size() > segment_max_) return TooLarge(rec.size(), segment_max_);
    while (!segments_.empty() && bytes_ + rec.size() > max_bytes_) DropOldestSegment(dropped);
    if (segments_.empty() || segments_.back().size + rec.size() > segment_max_) RETURN_IF_ERROR(Roll());
    SegmentFile& tail = segments_.back();
    size_t done = 0;
    while (done < rec.size()) {
      const ssize_t w = ::write(tail_fd_.get(), rec.data() + done, rec.size() - done);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        // errno is saved before ftruncate can overwrite it. A torn record left in place would
        // precede later appends, and the reader would give up there.
        const int err = errno;
        // Leave no partial record behind.
        if (done > 0 && ::ftruncate(tail_fd_.get(), static_cast<off_t>(tail.size)) != 0) {
          logger::Errorf("消息暂存: 截断暂存文件失败 {}: {}", tail.path, std::strerror(errno));
        }
        return SysError("写入暂存文件失败", tail.path, err);
      }
      done += static_cast<size_t>(w);
    }
    tail.size += rec.size();
    bytes_ += rec.size();
    ++tail_seq_;
    // An interval of zero flushes at every Push. Otherwise only the time of the first unflushed
    // write is noted, and the flush is left to SyncIfDue, Sync or Roll.
    if (fsync_.count() <= 0) {
      ::fdatasync(tail_fd_.get());
    } else if (!dirty_) {
      dirty_ = true;
      dirty_since_ = std::chrono::steady_clock::now();
    }
    return core::Status::Ok();
  }

  uint64_t head() const override { return head_seq_; }
  uint64_t tail() const override { return tail_seq_; }

  // The pointer holds until another number is read or the spool empties. Reading in order carries
  // on with the open reader; going back reopens the segment and steps over its records from the
  // start.
  const Message* Get(uint64_t seq, uint64_t* dropped) override {
    if (seq < head_seq_ || seq >= tail_seq_) return nullptr;
    if (current_ && current_seq_ == seq) return &*current_;
    // The segment holding `seq`: the last one starting at or before it.
    size_t at = segments_.size() - 1;
    while (at > 0 && segments_[at].first > seq) --at;
    const SegmentFile& seg = segments_[at];
    if (!reader_.open() || reader_first_ != seg.first || read_next_ > seq) {
      reader_.Close();
      if (auto st = reader_.Open(seg.path); !st.ok()) {
        logger::Errorf("{}", st.message());
        LoseThrough(at, dropped);
        return nullptr;
      }
      reader_first_ = seg.first;
      read_next_ = seg.first;
    }
    Message m;
    // Records before `seq` are not decoded, but their CRC is still checked.
    while (read_next_ <= seq) {
      // Every record before tail_seq_ was written whole: anything else is damage.
      if (reader_.Read(read_next_ == seq ? &m : nullptr) != SegmentReader::Next::kRecord) {
        logger::Errorf("消息暂存: 文件 {} 在偏移 {} 处损坏或不完整, 跳过其余消息", seg.path, reader_.offset());
        LoseThrough(at, dropped);
        return nullptr;
      }
      ++read_next_;
    }
    current_ = std::move(m);
    current_seq_ = seq;
    return &*current_;
  }

  // The position is saved at the latest on every 1024th pop, so after a kill up to 1023 messages
  // already popped can be handed out again.
  void Pop(uint64_t seq) override {
    if (empty() || seq != head_seq_) return;
    ++head_seq_;
    if (empty()) {
      Reset();
      return;
    }
    if (segments_.size() > 1 && head_seq_ >= segments_[1].first) RemoveHeadSegment();
    if (++pops_since_pos_ >= kPositionEvery) WritePosition();
  }

  uint64_t bytes() const override { return bytes_; }

  // The age counts from the oldest unflushed write, so a steady stream of pushes cannot put the
  // flush off.
  void SyncIfDue() override {
    if (dirty_ && std::chrono::steady_clock::now() - dirty_since_ >= fsync_) SyncData();
  }
  void Sync() override {
    SyncData();
    WritePosition();
  }

 private:
  std::string PositionPath() const { return dir_ + "/spool.pos"; }

  void SyncData() {
    if (dirty_ && tail_fd_) ::fdatasync(tail_fd_.get());
    dirty_ = false;
  }

  void WritePosition() {
    pops_since_pos_ = 0;
    if (!pos_fd_) return;
    std::string buf;
    PutU32(&buf, static_cast<uint32_t>(head_seq_));
    PutU32(&buf, static_cast<uint32_t>(head_seq_ >> 32));
    PutU32(&buf, Crc(buf.data(), 8));
    PutU32(&buf, kPositionMagic);
    if (::pwrite(pos_fd_.get(), buf.data(), buf.size(), 0) != static_cast<ssize_t>(buf.size())) {
      logger::Errorf("消息暂存: 写入 {} 失败: {}", PositionPath(), std::strerror(errno));
    }
  }

  // O_CREAT serves Roll, whose file does not exist yet; O_APPEND makes writes continue behind the
  // records Open found.
  core::Status OpenTail() {
    const SegmentFile& tail = segments_.back();
    tail_fd_ = Fd(::open(tail.path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
    if (!tail_fd_) return SysError("打开暂存文件失败", tail.path, errno);
    return core::Status::Ok();
  }

  // Starts a new segment for the next record.
  core::Status Roll() {
    // dirty_ speaks only of the open tail, so the old file is flushed before its descriptor goes.
    SyncData();
    tail_fd_.Reset();
    segments_.push_back({tail_seq_, dir_ + "/" + SegmentName(tail_seq_), 0});
    if (auto st = OpenTail(); !st.ok()) {
      segments_.pop_back();
      return st;
    }
    // The new name must survive a crash of the machine as well.
    Fd d(::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (d) ::fsync(d.get());
    return core::Status::Ok();
  }

  void RemoveHeadSegment() {
    if (reader_.open() && reader_first_ == segments_.front().first) reader_.Close();
    ::unlink(segments_.front().path.c_str());
    bytes_ -= segments_.front().size;
    segments_.pop_front();
  }

  // The messages from the oldest one to the end of segment `at` are given
  // up: dropped at the bound, or unreadable.
  void LoseThrough(size_t at, uint64_t* dropped) {
    // Losing the last segment empties the spool. Otherwise, with segments starting at 0, 100 and
    // 250 and head 30, `at` = 0 adds 70 to *dropped and moves the head to 100; messages already
    // popped are not counted.
    if (at + 1 >= segments_.size()) {
      *dropped += size();
      head_seq_ = tail_seq_;
      Reset();
      return;
    }
    *dropped += segments_[at + 1].first - head_seq_;
    head_seq_ = segments_[at + 1].first;
    for (size_t i = 0; i <= at; ++i) RemoveHeadSegment();
  }

  void DropOldestSegment(uint64_t* dropped) { LoseThrough(0, dropped); }

  // Everything sent or dropped: the files go; the next record starts a new segment.
  void Reset() {
    // Numbering does not restart: the head moves up to the tail and that position is saved, so a
    // start without files goes on from there. Clearing current_ ends the pointer Get returned
    // last.
    reader_.Close();
    tail_fd_.Reset();
    dirty_ = false;
    for (const auto& s : segments_) ::unlink(s.path.c_str());
    segments_.clear();
    bytes_ = 0;
    current_.reset();
    head_seq_ = tail_seq_;
    WritePosition();
  }

  const std::string dir_;
  const uint64_t max_bytes_;
  const uint64_t segment_max_;
  const core::Duration fsync_;
  std::deque<SegmentFile> segments_;  // oldest first; the last is being appended to
  uint64_t bytes_ = 0;
  uint64_t head_seq_ = 0;  // oldest message kept
  uint64_t tail_seq_ = 0;  // number of the next message taken in
  Fd tail_fd_;
  Fd pos_fd_;
  bool dirty_ = false;
  std::chrono::steady_clock::time_point dirty_since_;
  SegmentReader reader_;            // on the segment read last
  uint64_t reader_first_ = 0;       // that segment's first number
  uint64_t read_next_ = 0;          // the number of the record the reader is at
  std::optional<Message> current_;  // the message read last (a copy: it outlives its segment)
  uint64_t current_seq_ = 0;
  uint64_t pops_since_pos_ = 0;
};

}  // namespace

std::unique_ptr<Backlog> NewMemoryBacklog(uint64_t max_messages, uint64_t max_bytes) {
  return std::make_unique<MemoryBacklog>(max_messages, max_bytes);
}

core::Result<std::unique_ptr<Backlog>> OpenSpool(const std::string& dir, uint64_t max_bytes, core::Duration fsync) {
  auto s = std::make_unique<Spool>(dir, max_bytes, fsync);
  if (auto st = s->Open(); !st.ok()) return st;
  return std::unique_ptr<Backlog>(std::move(s));
}

core::Result<std::vector<Message>> ReadSpool(const std::string& dir) {
  ASSIGN_OR_RETURN(const std::vector<SegmentFile> files, ListSegments(dir));
  std::vector<Message> out;
  if (files.empty()) return out;
  const uint64_t start = ReadPosition(dir + "/spool.pos").value_or(files.front().first);
  // Each file is numbered from its own name, so one that ends early at a damaged record does not
  // shift the next. With position 120 and a file starting at 100, its first 20 records are read
  // but left out.
  for (const auto& f : files) {
    SegmentReader r;
    if (!r.Open(f.path).ok()) continue;  // removed meanwhile
    uint64_t seq = f.first;
    Message m;
    while (r.Read(&m) == SegmentReader::Next::kRecord) {
      if (seq++ >= start) out.push_back(m);
    }
  }
  return out;
}

}  // namespace mq
