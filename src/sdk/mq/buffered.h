// Store and forward in front of any transport: nothing published while the
// broker cannot be reached is lost, within a bound.
//
// Two ways of sending, chosen by the transport (mq.h, MQ::Acks):
//
// Handed over (a transport whose broker confirms nothing, such as MQTT with
// QoS 0). While the transport sends, a publish goes straight through (one
// atomic load on top of the transport's own publish). When the transport
// fails with an Unavailable error (mq.h), or fails while it has reported its
// connection lost, the message is kept in a backlog (spool.h: in memory, or
// on disk when a spool directory is configured) and the publish reports
// success: the message has been taken over and will be sent. From then on
// every publish joins the backlog behind it, so messages keep their order,
// until a flushing thread has sent the whole backlog. A message leaves the
// backlog once the transport took it.
//
// Acknowledged (a transport that confirms: MQTT QoS 1, RabbitMQ publisher
// confirms, Kafka). Every message is taken into the backlog first and leaves
// it only once the broker has confirmed it: the backlog's oldest end (on
// disk, the spool's position) moves only past confirmed messages, a
// confirmation that comes early waiting for those before it. Messages are
// handed to the transport in the order they were taken in, at most the
// transport's window of them waiting for their confirmation: the publishing
// thread hands its own message over when nothing waits ahead of it, the
// window has room and the transport is connected; the flushing thread hands
// over the rest. A message whose delivery failed for a cause that may pass
// (a lost connection, a broker that timed out or asked for it again) goes
// back and is sent again before every message behind it; one sent again
// while the broker may already have it (it was on its way when the
// connection broke) is counted as resent, the only way a duplicate can
// arise. A message the broker refused for good is given up and counted.
//
// In both ways: the flushing thread tries again as soon as the transport
// reports a connection, else after a short growing pause measured on the
// injected clock (the system's in the program, a manual one in tests),
// which also times the outage and the log rate limits. At the bound the
// oldest messages are dropped first, confirmed or not; drops are counted and
// logged at most every 10 seconds. A message the reconnected broker still
// refuses (a failure that is not Unavailable) is given up, counted and
// logged, so it cannot hold up the rest. A failure of the publishing thread's
// own hand-over while the transport is connected and not Unavailable is
// returned to the caller unchanged.
//
// Thread-safety: every MQ operation may be called from any number of threads
// at once (handlers and callbacks are the transport's, see mq.h). Stats and
// WaitDrained may be called from any thread; Close once, from one thread.
// The transport's delivery reports may come on any thread. The clock is
// shared and must outlive the buffer. Lock order: the buffer's lock is never
// held while the transport is called.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "core/backoff.h"
#include "core/clock.h"
#include "core/mutex.h"
#include "sdk/mq/mq.h"
#include "sdk/mq/spool.h"

namespace mq {

// Counters since the buffer was made.
struct BufferStats {
  uint64_t buffered = 0;       // messages that had to wait in the backlog
  uint64_t flushed = 0;        // of those, sent (acknowledged: confirmed) later
  uint64_t dropped = 0;        // dropped at the bound, unreadable in the spool, or too large to keep
  uint64_t rejected = 0;       // refused by the broker and given up
  uint64_t direct = 0;         // sent (acknowledged: confirmed) without having to wait
  uint64_t failed = 0;         // failures returned to the caller on the direct path
  uint64_t resent = 0;         // sent again while the broker may have had them: possible duplicates
  uint64_t pending = 0;        // in the backlog now (acknowledged: including those awaiting confirmation)
  uint64_t pending_bytes = 0;  // what they count against the bound
  uint64_t unconfirmed = 0;    // handed over, awaiting confirmation now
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
    mutable std::condition_variable cv;        // the flushing thread's wake-up
    mutable std::condition_variable drained;   // the backlog emptied, or a wait for it should end
    bool connected GUARDED_BY(mu) = true;      // as the transport last reported
    core::Status lost_because GUARDED_BY(mu);  // why, when the transport said so with its last loss
    uint64_t connects GUARDED_BY(mu) = 0;      // connections reported so far
  };

  // What the transport reports about acknowledged messages (mq.h).
  void OnAcked(uint64_t seq) EXCLUDES(link_->mu);
  void OnFailed(uint64_t seq, const core::Status& why, bool retry, bool maybe_delivered) EXCLUDES(link_->mu);

 private:
  // A message handed to an acknowledging transport, awaiting its outcome
  // (the message itself stays in the backlog).
  struct Handed {
    bool waited;  // it had to wait in the backlog first
  };
  // A message to be sent again, before any message behind it.
  struct Again {
    bool maybe_delivered;  // the broker may have it already
  };
  class Relay;

  BufferedMQ(std::shared_ptr<MQ> inner, std::unique_ptr<Backlog> backlog, std::shared_ptr<Link> link, bool spool,
             core::Clock& clock);
  core::Status Keep(const std::vector<std::string>& parts, std::string_view payload, const core::Status& cause);
  core::Status PublishAcknowledged(const core::Context& ctx, const std::vector<std::string>& parts,
                                   std::string_view payload);
  void Flush() EXCLUDES(link_->mu);
  // Anything not yet handed over (or to be handed over again).
  bool Waiting() const REQUIRES(link_->mu);
  // Whether the flushing thread has a message it may hand over now.
  bool Sendable() const REQUIRES(link_->mu);
  // The message numbered `seq` has its outcome: the backlog's oldest end
  // moves past every settled message.
  void Settle(uint64_t seq) REQUIRES(link_->mu);
  // A message refused for good: counted, and logged at most every 10 s.
  void GiveUp(const core::Status& why) REQUIRES(link_->mu);
  // Ends the outage once nothing waits (handed over: the backlog is empty).
  void MaybeDrained() REQUIRES(link_->mu);
  // `n` of the oldest messages were dropped: counted, and forgotten here.
  void AfterDrops(uint64_t n) REQUIRES(link_->mu);
  void StartOutage(const core::Status& cause) REQUIRES(link_->mu);
  void NoteDropped(uint64_t n) REQUIRES(link_->mu);

  const std::shared_ptr<MQ> inner_;
  const std::shared_ptr<Link> link_;
  const bool spool_;
  core::Clock& clock_;
  Acknowledging* const acks_;     // nullptr: handed-over sending
  const size_t window_;           // messages handed over at once
  std::shared_ptr<Relay> relay_;  // hands the transport's reports to the buffer while it lives
  const std::unique_ptr<Backlog> backlog_ PT_GUARDED_BY(link_->mu);
  std::atomic<bool> backlogged_{false};  // handed over: anything waiting, publishes join the backlog
  std::atomic<uint64_t> direct_{0};      // BufferStats::direct, counted without the lock
  std::atomic<uint64_t> failed_{0};      // BufferStats::failed
  // Acknowledged sending (the handed-over way uses `next_` and `again_` with a
  // window of one message).
  uint64_t next_ GUARDED_BY(link_->mu) = 0;                  // the first message never handed over
  std::map<uint64_t, Handed> handed_ GUARDED_BY(link_->mu);  // awaiting their outcome
  std::map<uint64_t, Again> again_ GUARDED_BY(link_->mu);    // to be handed over again, first
  std::set<uint64_t> settled_ GUARDED_BY(link_->mu);         // settled ahead of the oldest end
  bool paused_ GUARDED_BY(link_->mu) = false;                // the flushing thread waits out a pause
  // A delivery failed for a cause that may pass: unless a connection is
  // reported after it (counted in `failed_at_`), the flushing thread pauses
  // before sending it again, so that a broker that keeps asking for a
  // message again (a full queue, say) is not pressed in a tight loop.
  bool pause_due_ GUARDED_BY(link_->mu) = false;
  uint64_t failed_at_ GUARDED_BY(link_->mu) = 0;
  core::Backoff again_pause_ GUARDED_BY(link_->mu);  // grows until a confirmation comes
  bool outage_ GUARDED_BY(link_->mu) = false;        // the broker was found unreachable
  bool closed_ GUARDED_BY(link_->mu) = false;
  bool stopping_ GUARDED_BY(link_->mu) = false;
  BufferStats stats_ GUARDED_BY(link_->mu);
  uint64_t outage_kept_ GUARDED_BY(link_->mu) = 0;     // taken in since the outage began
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
