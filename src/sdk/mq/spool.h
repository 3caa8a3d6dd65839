// Where messages wait while the broker cannot be reached: a first-in,
// first-out backlog bounded in size, dropping its oldest messages to make
// room. Two kinds: in memory, and on disk (the spool) so that waiting
// messages survive a crash or restart of the process.
//
// The spool is a directory of append-only segment files
// "spool-<first sequence number, 20 digits>.seg" and a position file
// "spool.pos" holding the sequence number of the oldest message not yet sent.
// A record is: length of the body (u32, little endian), CRC-32 of the body
// (u32), body = number of topic parts (u8), each part as a u16 length and
// its bytes, then the payload (the rest). A record is written with one
// write(2) as it arrives, so a message taken in survives the process being
// killed at any point (it is in the kernel's page cache). The data is forced
// to the device (fdatasync) at most `fsync` after it was written, when a
// segment is full, and when the spool is closed; `fsync` zero forces every
// record. The position file is rewritten (not forced) every 1024 messages
// sent and whenever the backlog empties, so after a crash at most that many
// messages that had been sent are sent again.
//
// On opening, segments wholly before the position are removed; a segment's
// torn or damaged tail (a crash during a write, a record whose CRC does not
// match) is cut off at the last good record (logged), and damage found later
// while reading skips to the next segment, the messages lost counted as
// dropped and logged. At the disk bound the oldest whole segment is dropped
// (a segment is at most an eighth of the bound).
//
// Thread-safety: a Backlog is not safe for concurrent use; its owner
// (BufferedMQ) serialises every call.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/duration.h"
#include "core/status.h"

namespace mq {

struct Message {
  std::vector<std::string> parts;
  std::string payload;
  // What the message counts against a bound.
  uint64_t Bytes() const;
};

class Backlog {
 public:
  virtual ~Backlog() = default;
  // Appends `m` behind every kept message, first dropping the oldest ones
  // when it would not fit; `*dropped` counts them. Fails when `m` alone is
  // larger than the bound or cannot be stored; nothing is dropped then.
  virtual core::Status Push(Message m, uint64_t* dropped) = 0;
  // Messages are numbered in the order they were taken in: head() is the
  // number of the oldest one kept (tail() when none is), tail() the number
  // the next one will get. Numbers go on across a reopened spool.
  virtual uint64_t head() const = 0;
  virtual uint64_t tail() const = 0;
  // The kept message numbered `seq`, valid until the next call that changes
  // the backlog or reads another message; nullptr when `seq` is not kept.
  // Reading forward is cheap; on disk, going back re-reads a segment. A
  // damaged record cannot be read: every message from head() to the end of
  // its segment is given up (added to `*dropped`) and nullptr returned.
  virtual const Message* Get(uint64_t seq, uint64_t* dropped) = 0;
  // The oldest kept message and its number, or nullptr when empty. Damaged
  // records met on the way are skipped and added to `*dropped`.
  const Message* Front(uint64_t* seq, uint64_t* dropped) {
    while (!empty()) {
      *seq = head();
      if (const Message* m = Get(*seq, dropped)) return m;
    }
    return nullptr;
  }
  // Removes the oldest message when it is still the one numbered `seq`.
  virtual void Pop(uint64_t seq) = 0;
  uint64_t size() const { return tail() - head(); }
  virtual uint64_t bytes() const = 0;
  bool empty() const { return size() == 0; }
  // Forces written data to the device when the fsync interval has passed.
  virtual void SyncIfDue() {}
  // Forces everything written so far to the device and records the position.
  virtual void Sync() {}
};

// A backlog in memory: at most `max_messages` messages and `max_bytes` bytes.
std::unique_ptr<Backlog> NewMemoryBacklog(uint64_t max_messages, uint64_t max_bytes);

// The spool in directory `dir` (created when missing), at most `max_bytes` of
// segment files. Messages left by an earlier run are kept, oldest first.
core::Result<std::unique_ptr<Backlog>> OpenSpool(const std::string& dir, uint64_t max_bytes, core::Duration fsync);

// The messages a spool directory holds now, oldest first, read without
// changing anything (a record being written is not counted).
core::Result<std::vector<Message>> ReadSpool(const std::string& dir);

}  // namespace mq
