// Store and forward in front of any transport: nothing published while the
// broker cannot be reached is lost, within a bound.
//
// While the transport sends, a publish goes straight through (one atomic
// load on top of the transport's own publish). When the transport fails with
// an Unavailable error (mq.h), or fails while it has reported its connection
// lost, the message is kept in a backlog (spool.h: in memory, or on disk
// when a spool directory is configured) and the publish reports success: the
// message has been taken over and will be sent. From then on every publish
// joins the backlog behind it, so messages keep their order, until a
// flushing thread has sent the whole backlog; it tries again as soon as the
// transport reports a connection, else after a short growing pause measured
// on the injected clock (the system's in the program, a manual one in
// tests), which also times the outage and the log rate limits. At the
// bound the oldest messages are dropped first; drops are counted and logged
// at most every 10 seconds. A message the reconnected broker still refuses
// (a failure that is not Unavailable) is given up, counted and logged, so it
// cannot hold up the rest. A failure on the direct path while the transport
// is connected and not Unavailable is returned to the caller unchanged.
//
// Thread-safety: every MQ operation may be called from any number of threads
// at once (handlers and callbacks are the transport's, see mq.h). Stats and
// WaitDrained may be called from any thread; Close once, from one thread.
// The clock is shared and must outlive the buffer.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "core/clock.h"
#include "core/mutex.h"
#include "sdk/mq/mq.h"
#include "sdk/mq/spool.h"

namespace mq {

// Counters since the buffer was made.
struct BufferStats {
  uint64_t buffered = 0;       // messages taken into the backlog
  uint64_t flushed = 0;        // messages sent from the backlog
  uint64_t dropped = 0;        // dropped at the bound, unreadable in the spool, or too large to keep
  uint64_t rejected = 0;       // refused by the reconnected broker and given up
  uint64_t direct = 0;         // sent straight through, without the backlog
  uint64_t failed = 0;         // failures returned to the caller on the direct path
  uint64_t pending = 0;        // waiting now
  uint64_t pending_bytes = 0;  // what they count against the bound
};

class BufferedMQ final : public MQ {
 public:
  // Wraps `inner`; opens the spool when cfg.Dir is set (messages left there
  // by an earlier run are sent first). Starts the flushing thread. `clock`
  // measures the pauses between attempts while the broker is unreachable.
  static core::Result<std::shared_ptr<BufferedMQ>> Create(std::shared_ptr<MQ> inner, const BufferConfig& cfg,
                                                          core::Clock& clock = core::SystemClock());
  ~BufferedMQ() override;

  void Callback(std::shared_ptr<mq::Callback> cb) override;
  core::Status Consume(const core::Context& ctx, const std::vector<std::string>& parts, int n,
                       Handler handler) override;
  // Sends, or keeps the message for sending once the broker is back (success).
  core::Status Publish(const core::Context& ctx, const std::vector<std::string>& parts,
                       std::string_view payload) override;
  core::Status UnSubscription(const core::Context& ctx, const std::vector<std::string>& parts) override;

  BufferStats Stats() const;
  // Whether the transport last reported its connection up.
  bool connected() const;
  // Waits until nothing is waiting; false when `timeout` passed first.
  bool WaitDrained(std::chrono::milliseconds timeout) const;
  // Stops the flushing thread, first giving it up to `grace` to send what
  // waits while the transport is connected. What is left stays in the spool
  // for the next run, or is lost from memory (logged). Later publishes go to
  // the transport directly.
  void Close(std::chrono::milliseconds grace);

  // The lock, wake-ups and connection state, shared with the callback that
  // the transport reports its connection events to.
  struct Link {
    mutable core::Mutex mu;
    mutable std::condition_variable cv;
    bool connected GUARDED_BY(mu) = true;  // as the transport last reported
    uint64_t connects GUARDED_BY(mu) = 0;  // connections reported so far
  };

 private:
  BufferedMQ(std::shared_ptr<MQ> inner, std::unique_ptr<Backlog> backlog, std::shared_ptr<Link> link, bool spool,
             core::Clock& clock);
  core::Status Keep(const std::vector<std::string>& parts, std::string_view payload, const core::Status& cause);
  void Flush() EXCLUDES(link_->mu);
  void NoteDropped(uint64_t n) REQUIRES(link_->mu);
  void MarkDrained() REQUIRES(link_->mu);

  const std::shared_ptr<MQ> inner_;
  const std::shared_ptr<Link> link_;
  const bool spool_;
  core::Clock& clock_;
  const std::unique_ptr<Backlog> backlog_ PT_GUARDED_BY(link_->mu);
  std::atomic<bool> backlogged_{false};  // anything waiting: publishes join the backlog
  std::atomic<uint64_t> direct_{0};      // BufferStats::direct, counted without the lock
  std::atomic<uint64_t> failed_{0};      // BufferStats::failed
  bool closed_ GUARDED_BY(link_->mu) = false;
  bool stopping_ GUARDED_BY(link_->mu) = false;
  BufferStats stats_ GUARDED_BY(link_->mu);
  uint64_t outage_kept_ GUARDED_BY(link_->mu) = 0;     // taken in since the backlog last emptied
  uint64_t outage_dropped_ GUARDED_BY(link_->mu) = 0;  // dropped since then
  core::Clock::Steady::time_point outage_start_ GUARDED_BY(link_->mu);
  uint64_t drops_unlogged_ GUARDED_BY(link_->mu) = 0;
  core::Clock::Steady::time_point last_drop_log_ GUARDED_BY(link_->mu);
  uint64_t rejects_unlogged_ GUARDED_BY(link_->mu) = 0;
  core::Clock::Steady::time_point last_reject_log_ GUARDED_BY(link_->mu);
  std::thread flusher_;
};

// `inner` behind a BufferedMQ made from `cfg`; the closing function stops the
// buffer (up to 5 s to send what waits) and then closes `inner`. With
// keeping turned off (cfg.Memory 0 and no spool directory) `inner` is
// returned unchanged. `clock` is the buffer's (see BufferedMQ::Create).
core::Result<Connection> WithBuffer(Connection inner, const BufferConfig& cfg,
                                    core::Clock& clock = core::SystemClock());

}  // namespace mq
