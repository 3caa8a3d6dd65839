/*
 * Puts a backlog between publishers and a message transport, so that messages published while the
 * broker is away are kept and sent later by one flushing thread. If the transport reports
 * deliveries, every message enters the backlog first and leaves it once confirmed, refused for
 * good or dropped; otherwise a publish goes straight through and enters the backlog only while an
 * outage lasts or older messages wait. Publishers, connection events, delivery reports and the
 * flusher meet under the link's mutex, which is released around each send. Create wires up the
 * callbacks before it starts the flusher, and Close stops and joins that thread before the
 * transport is closed.
 */
#include "sdk/mq/buffered.h"

#include <algorithm>
#include <string>
#include <utility>

#include "core/assign_or_return.h"
#include "core/backoff.h"
#include "core/duration.h"
#include "logger/logger.h"

namespace mq {

namespace {

constexpr auto kLogEvery = std::chrono::seconds(10);
constexpr core::Duration kFirstRetry = std::chrono::milliseconds(100);
constexpr core::Duration kLongestRetry = std::chrono::seconds(2);
constexpr auto kIdleWake = std::chrono::milliseconds(500);  // fsync checks while idle
constexpr auto kCloseGrace = std::chrono::seconds(5);

std::string Took(core::Clock::Steady::duration d) {
  return core::FormatDuration(std::chrono::duration_cast<std::chrono::milliseconds>(d));
}

// Tells the buffer about the transport's connection events.
class ConnectionWatcher final : public Callback {
 public:
  // Holds the shared link and not the buffer, so a connection event that arrives after the buffer
  // is gone touches only memory the watcher keeps alive.
  explicit ConnectionWatcher(std::shared_ptr<BufferedMQ::Link> link) : link_(std::move(link)) {}
  core::Status Connect(MQ&) override {
    {
      core::MutexLock lk(link_->mu);
      link_->connected = true;
      // The count tells the flusher of a reconnect that the flag alone would hide: a loss and a
      // reconnect between two looks leave the flag true but raise the count.
      ++link_->connects;
    }
    link_->cv.notify_all();
    return core::Status::Ok();
  }
  core::Status Lost(MQ& mq) override { return LostBecause(mq, core::Status::Ok()); }
  core::Status LostBecause(MQ&, const core::Status& why) override {
    {
      core::MutexLock lk(link_->mu);
      link_->connected = false;
      link_->lost_because = why;
    }
    link_->drained.notify_all();  // a closing wait for the backlog ends
    return core::Status::Ok();
  }

 private:
  const std::shared_ptr<BufferedMQ::Link> link_;
};

}  // namespace

// Hands the transport's delivery reports to the buffer until the buffer goes.
class BufferedMQ::Relay final : public DeliveryListener {
 public:
  explicit Relay(BufferedMQ* b) : b_(b) {}
  void Acked(uint64_t tag) override {
    // Reports share this lock and then take the link's mutex inside it. Detach must therefore be
    // called without the link's mutex held, or the two would wait for each other.
    core::ReaderLock lk(mu_);
    if (b_ != nullptr) b_->OnAcked(tag);
  }
  void Failed(uint64_t tag, const core::Status& why, bool retry, bool maybe_delivered) override {
    core::ReaderLock lk(mu_);
    if (b_ != nullptr) b_->OnFailed(tag, why, retry, maybe_delivered);
  }
  // Waits for reports under way; later ones are ignored.
  void Detach() {
    core::WriterLock lk(mu_);
    b_ = nullptr;
  }

 private:
  core::SharedMutex mu_;
  BufferedMQ* b_ GUARDED_BY(mu_);
};

core::Result<std::shared_ptr<BufferedMQ>> BufferedMQ::Create(std::shared_ptr<MQ> inner, const BufferConfig& cfg,
                                                             core::Clock& clock) {
  std::unique_ptr<Backlog> backlog;
  const bool spool = !cfg.Dir.empty();
  if (spool) {
    // The configured limit is in MiB: a Disk of 64 becomes 64 << 20 = 67108864 bytes.
    ASSIGN_OR_RETURN(backlog, OpenSpool(cfg.Dir, cfg.Disk << 20, cfg.Fsync));
  } else {
    backlog = NewMemoryBacklog(cfg.Memory, cfg.MemoryLimit << 20);
  }
  auto link = std::make_shared<Link>();
  std::shared_ptr<BufferedMQ> b(new BufferedMQ(std::move(inner), std::move(backlog), link, spool, clock));
  b->inner_->Callback(std::make_shared<ConnectionWatcher>(link));
  if (b->acks_ != nullptr) {
    // The listener is in place before the flusher starts, because the first send of a leftover
    // message can already bring a report.
    b->relay_ = std::make_shared<Relay>(b.get());
    b->acks_->Listen(b->relay_);
  }
  {
    // No other thread reads these yet; the lock keeps the rule that they are
    // read and written with it held.
    core::MutexLock lk(b->link_->mu);
    // Everything left by an earlier run counts as not yet handed over. With head 40 and tail 43,
    // the flusher sends 40, 41 and 42 before anything published now.
    b->next_ = b->backlog_->head();
    if (!b->backlog_->empty()) {
      logger::Infof("消息暂存: 上次运行留下 {} 条消息待发送", b->backlog_->size());
      // Sends publishers without delivery reports through Keep from the start, so that new
      // messages do not overtake the leftovers.
      b->backlogged_ = true;
      b->outage_ = true;
      b->outage_start_ = clock.Now();
    }
  }
  b->flusher_ = std::thread([p = b.get()] { p->Flush(); });
  return b;
}

// The window is at least 1: with 0, Sendable would never hold and nothing would leave the backlog.
BufferedMQ::BufferedMQ(std::shared_ptr<MQ> inner, std::unique_ptr<Backlog> backlog, std::shared_ptr<Link> link,
                       bool spool, core::Clock& clock)
    : inner_(std::move(inner)),
      link_(std::move(link)),
      spool_(spool),
      clock_(clock),
      acks_(inner_->Acks()),
      window_(acks_ != nullptr ? std::max<size_t>(acks_->Window(), 1) : 1),
      backlog_(std::move(backlog)),
      again_pause_(core::Backoff::Policy{kFirstRetry, kLongestRetry, 2.0, 0.5}) {}

BufferedMQ::~BufferedMQ() {
  // Detached first, so that no report can reach members that are being destroyed. Close then waits
  // for no drain, and does nothing if it already ran.
  if (relay_) relay_->Detach();
  Close(std::chrono::milliseconds(0));
}

void BufferedMQ::Callback(std::shared_ptr<mq::Callback> cb) { inner_->Callback(std::move(cb)); }

core::Status BufferedMQ::Consume(const core::Context& ctx, const std::vector<std::string>& parts, int n,
                                 Handler handler) {
  return inner_->Consume(ctx, parts, n, std::move(handler));
}

core::Status BufferedMQ::UnSubscription(const core::Context& ctx, const std::vector<std::string>& parts) {
  return inner_->UnSubscription(ctx, parts);
}

core::Status BufferedMQ::Publish(const core::Context& ctx, const std::vector<std::string>& parts,
                                 std::string_view payload) {
  if (acks_ != nullptr) return PublishAcknowledged(ctx, parts, payload);
  // The usual path takes no lock. The flag is set when a message is kept and cleared by
  // MaybeDrained once the backlog is empty.
  if (!backlogged_.load(std::memory_order_acquire)) {
    core::Status st = inner_->Publish(ctx, parts, payload);
    if (st.ok()) {
      direct_.fetch_add(1, std::memory_order_relaxed);
      return st;
    }
    // An error that does not say "unavailable" is final only if the transport is still connected
    // or the buffer is closed. If the connection went down meanwhile, the message is kept like any
    // other caught by the outage.
    if (!IsUnavailable(st)) {
      core::MutexLock lk(link_->mu);
      if (link_->connected || closed_) {
        failed_.fetch_add(1, std::memory_order_relaxed);
        return st;
      }
    }
    return Keep(parts, payload, st);
  }
  return Keep(parts, payload, core::Status::Ok());
}

core::Status BufferedMQ::Keep(const std::vector<std::string>& parts, std::string_view payload,
                              const core::Status& cause) {
  Message m{parts, std::string(payload)};
  core::MutexLock lk(link_->mu);
  // After closing, no thread would send a kept message. An Ok cause means it was not tried yet, so
  // it gets one direct attempt; otherwise the caller receives the failure it already had.
  if (closed_) {
    lk.Unlock();
    return cause.ok() ? inner_->Publish(core::Context(), parts, payload) : cause;
  }
  uint64_t dropped = 0;
  if (auto st = backlog_->Push(std::move(m), &dropped); !st.ok()) {
    NoteDropped(1);
    logger::Errorf("{}", st.message());
    return st;
  }
  ++stats_.buffered;
  // StartOutage zeroes the outage's counters, so it has to run before this message and any drops
  // are added to them.
  if (!backlogged_.load(std::memory_order_relaxed)) {
    backlogged_.store(true, std::memory_order_release);
    StartOutage(cause);
  }
  ++outage_kept_;
  if (dropped > 0) AfterDrops(dropped);
  lk.Unlock();
  link_->cv.notify_all();
  return core::Status::Ok();
}

core::Status BufferedMQ::PublishAcknowledged(const core::Context& ctx, const std::vector<std::string>& parts,
                                             std::string_view payload) {
  Message m{parts, std::string(payload)};
  core::MutexLock lk(link_->mu);
  if (closed_) {
    lk.Unlock();
    return inner_->Publish(ctx, parts, payload);
  }
  uint64_t dropped = 0;
  if (auto st = backlog_->Push(std::move(m), &dropped); !st.ok()) {
    NoteDropped(1);
    logger::Errorf("{}", st.message());
    return st;
  }
  // The tail is one past the newest message: if it is 8 after the push, this message is 7. It may
  // go out directly only if next_ is also 7; with next_ at 6, message 6 has to go first.
  const uint64_t seq = backlog_->tail() - 1;
  if (dropped > 0) AfterDrops(dropped);
  // Handed over here only when nothing waits ahead of it, so that messages
  // reach the transport in the order they were taken in.
  if (!link_->connected || !again_.empty() || next_ != seq || handed_.size() >= window_) {
    ++stats_.buffered;
    if (!link_->connected) StartOutage(core::Status::Ok());
    if (outage_) ++outage_kept_;
    if (Sendable()) link_->cv.notify_one();
    return core::Status::Ok();
  }
  next_ = seq + 1;
  // Recorded before the lock is released, since the report may arrive on another thread before
  // Send returns. False marks a message that did not wait, which OnAcked counts as direct.
  handed_.emplace(seq, Handed{false});
  lk.Unlock();
  core::Status st = acks_->Send(parts, payload, seq);
  if (st.ok()) return st;

  lk.Lock();
  // A report has already dealt with this message, so its outcome is counted there and must not be
  // counted again here.
  if (handed_.erase(seq) == 0) return core::Status::Ok();
  if (IsUnavailable(st) || !link_->connected) {
    // Kept, to go first once the transport is back.
    ++stats_.buffered;
    // While the lock was free, a full backlog may have dropped this message. Numbers below the
    // head no longer exist and must not be queued again.
    if (seq >= backlog_->head()) again_.emplace(seq, Again{false});
    StartOutage(st);
    ++outage_kept_;
    if (Sendable()) link_->cv.notify_one();
    return core::Status::Ok();
  }
  // Refused at once while connected: the caller learns why.
  failed_.fetch_add(1, std::memory_order_relaxed);
  Settle(seq);
  MaybeDrained();
  return st;
}

// A number that is not in handed_ is ignored, so a repeated report changes no count. The message
// leaves the backlog through Settle, and confirmed messages may arrive here in any order.
void BufferedMQ::OnAcked(uint64_t seq) {
  core::MutexLock lk(link_->mu);
  auto it = handed_.find(seq);
  if (it == handed_.end()) return;
  const bool was_full = handed_.size() == window_;
  if (it->second.waited) {
    ++stats_.flushed;
  } else {
    direct_.fetch_add(1, std::memory_order_relaxed);
  }
  handed_.erase(it);
  // A confirmation shows that sending works again, so the next failure starts from the shortest
  // pause.
  again_pause_.Reset();
  Settle(seq);
  MaybeDrained();
  // The flushing thread waits for room only while the window is full.
  if (was_full && Sendable()) link_->cv.notify_one();
}

void BufferedMQ::OnFailed(uint64_t seq, const core::Status& why, bool retry, bool maybe_delivered) {
  core::MutexLock lk(link_->mu);
  auto it = handed_.find(seq);
  if (it == handed_.end()) return;
  const Handed h = it->second;
  handed_.erase(it);
  if (!retry) {
    GiveUp(why);
    Settle(seq);
    MaybeDrained();
    if (Sendable()) link_->cv.notify_one();
    return;
  }
  // Only a message handed over by its publisher starts to wait here; one with waited set was
  // already waiting before it was sent.
  if (!h.waited) ++stats_.buffered;
  if (seq >= backlog_->head()) again_.emplace(seq, Again{maybe_delivered});
  StartOutage(why);
  pause_due_ = true;
  // Flush compares this with the current count: if a new connection has come since the failure, it
  // sends again without a pause.
  failed_at_ = link_->connects;
  if (Sendable()) link_->cv.notify_one();
}

// Messages handed over but unconfirmed do not count as waiting. With head 5, next_ and tail 8 and
// again_ empty, this is false although three messages are still in the backlog.
bool BufferedMQ::Waiting() const { return !again_.empty() || next_ < backlog_->tail(); }

bool BufferedMQ::Sendable() const { return !paused_ && Waiting() && handed_.size() < window_; }

// The backlog is popped only at its head, so messages that finish early are remembered. With head
// 5, settling 6 only stores it; settling 5 then pops both and leaves the head at 7. A number below
// the head was dropped earlier and is ignored.
void BufferedMQ::Settle(uint64_t seq) {
  if (seq != backlog_->head()) {
    if (seq > backlog_->head()) settled_.insert(seq);
    return;
  }
  backlog_->Pop(seq);
  while (!settled_.empty()) {
    const auto first = settled_.begin();
    if (*first > backlog_->head()) break;
    if (*first == backlog_->head()) backlog_->Pop(*first);
    settled_.erase(first);
  }
  if (backlog_->empty()) link_->drained.notify_all();
}

// Logs at most once per kLogEvery; refusals in between add up and appear in the next line logged.
void BufferedMQ::GiveUp(const core::Status& why) {
  ++stats_.rejected;
  ++rejects_unlogged_;
  const auto now = clock_.Now();
  if (now - last_reject_log_ >= kLogEvery) {
    if (acks_ != nullptr) {
      logger::Errorf("消息发送失败, 已放弃 {} 条: {}", rejects_unlogged_, why.message());
    } else {
      logger::Errorf("暂存消息发送失败, 已放弃 {} 条: {}", rejects_unlogged_, why.message());
    }
    rejects_unlogged_ = 0;
    last_reject_log_ = now;
  }
}

// Brings the bookkeeping up to the new head. If drops move it from 5 to 8 while next_ is 6, next_
// becomes 8 and entries below 8 leave settled_ and again_. Entries in handed_ stay, holding their
// place in the window until their report comes, which Settle then ignores.
void BufferedMQ::AfterDrops(uint64_t n) {
  NoteDropped(n);
  const uint64_t head = backlog_->head();
  next_ = std::max(next_, head);
  settled_.erase(settled_.begin(), settled_.lower_bound(head));
  again_.erase(again_.begin(), again_.lower_bound(head));
}

// Only the first call of an outage has an effect, so callers may repeat it on each failure without
// resetting the start time or counters.
void BufferedMQ::StartOutage(const core::Status& cause) {
  if (outage_) return;
  outage_ = true;
  outage_start_ = clock_.Now();
  outage_kept_ = outage_dropped_ = 0;
  // While the transport reports its connection lost with a reason, that
  // reason says more than a send that failed because of it (or than no
  // failure at all, when the loss was reported before any send failed).
  const core::Status& why = !link_->connected && !link_->lost_because.ok() ? link_->lost_because : cause;
  logger::Warnf("消息队列不可用, 消息暂存待发: {}", why.ok() ? std::string("-") : why.message());
}

void BufferedMQ::NoteDropped(uint64_t n) {
  stats_.dropped += n;
  outage_dropped_ += n;
  drops_unlogged_ += n;
  const auto now = clock_.Now();
  if (now - last_drop_log_ >= kLogEvery) {
    logger::Warnf("消息暂存已满: 丢弃最旧的消息 {} 条, 累计丢弃 {} 条", drops_unlogged_, stats_.dropped);
    drops_unlogged_ = 0;
    last_drop_log_ = now;
  }
}

// Ends the outage once nothing waits to be handed over. With delivery reports, some messages may
// still be unconfirmed at that point.
void BufferedMQ::MaybeDrained() {
  if (Waiting()) return;
  if (acks_ == nullptr) {
    // Flush advances next_ before it sends, so Waiting is already false during the last send.
    // Clearing the flag then would let a new message overtake that one.
    if (!backlog_->empty()) return;  // the last one is still being sent
    if (!backlogged_.load(std::memory_order_relaxed)) return;
    backlogged_.store(false, std::memory_order_release);
  }
  if (!outage_) return;
  outage_ = false;
  backlog_->Sync();
  if (drops_unlogged_ > 0) {
    logger::Warnf("消息暂存已满: 丢弃最旧的消息 {} 条, 累计丢弃 {} 条", drops_unlogged_, stats_.dropped);
    drops_unlogged_ = 0;
    last_drop_log_ = clock_.Now();
  }
  logger::Infof("暂存消息已全部发出: 暂存 {} 条, 丢弃 {} 条, 用时 {}", outage_kept_, outage_dropped_,
                Took(clock_.Now() - outage_start_));
  link_->drained.notify_all();
}

// The only thread that sends from the backlog. Each round waits for work, syncs the backlog if
// due, observes a pause owed after a failed delivery, then sends one message with the lock
// released. State read before the send may have changed afterwards and is checked again.
void BufferedMQ::Flush() {
  core::Backoff retry(core::Backoff::Policy{kFirstRetry, kLongestRetry, 2.0, 0.5});
  const core::Context ctx = core::Context();
  core::MutexLock lk(link_->mu);
  for (;;) {
    // The spool times its fsync on the system's clock, so this wake-up does too.
    link_->cv.wait_for(lk.Native(), kIdleWake, [&]() REQUIRES(link_->mu) { return stopping_ || Sendable(); });
    backlog_->SyncIfDue();
    if (stopping_) return;
    if (!Sendable()) continue;

    if (pause_due_ && !again_.empty()) {
      // Sent again after a pause, or at once on a new connection.
      pause_due_ = false;
      const uint64_t connects = failed_at_;
      if (link_->connects == connects) {
        // Makes Sendable false, so that publishers and reports do not wake this thread for
        // nothing; only stopping or a new connection ends the pause early.
        paused_ = true;
        clock_.WaitUntil(lk.Native(), link_->cv, clock_.Now() + again_pause_.Next(),
                         [&]() REQUIRES(link_->mu) { return stopping_ || link_->connects != connects; });
        paused_ = false;
      }
      continue;
    }

    // The next message: one to send again first, else the first never handed
    // over. A copy: the backlog may drop it while it is being sent.
    uint64_t seq = 0;
    bool again = false;
    bool maybe_delivered = false;
    if (!again_.empty()) {
      auto first = again_.begin();
      seq = first->first;
      maybe_delivered = first->second.maybe_delivered;
      again_.erase(first);
      again = true;
    } else {
      seq = next_;
    }
    uint64_t dropped = 0;
    const Message* p = backlog_->Get(seq, &dropped);
    // Fetching can itself drop messages, so next_ and the sets are moved past them before going
    // on.
    if (dropped > 0) AfterDrops(dropped);
    if (p == nullptr) {
      MaybeDrained();
      continue;
    }
    const Message m = *p;
    if (!again) ++next_;
    if (acks_ != nullptr) handed_.emplace(seq, Handed{true});
    // A connection reported from here on cuts the pause after a failure short.
    const uint64_t connects = link_->connects;
    lk.Unlock();
    const core::Status st =
        acks_ != nullptr ? acks_->Send(m.parts, m.payload, seq) : inner_->Publish(ctx, m.parts, m.payload);
    lk.Lock();
    if (st.ok()) {
      retry.Reset();
      if (again && maybe_delivered) ++stats_.resent;
      // Without delivery reports, a successful Publish is the final word and the message is
      // settled here. With them, it stays in the backlog until OnAcked or OnFailed.
      if (acks_ == nullptr) {
        ++stats_.flushed;
        Settle(seq);
      }
      MaybeDrained();
      continue;
    }
    if (acks_ != nullptr) handed_.erase(seq);
    if (IsUnavailable(st) || !link_->connected) {
      // Still unreachable: it goes first again, after a connection or the
      // next attempt.
      if (seq >= backlog_->head()) again_.emplace(seq, Again{maybe_delivered});
      StartOutage(st);
      paused_ = true;
      // The count was taken before the send: if it was 3 then and a reconnect made it 4 meanwhile,
      // the condition already holds and there is no pause.
      clock_.WaitUntil(lk.Native(), link_->cv, clock_.Now() + retry.Next(),
                       [&]() REQUIRES(link_->mu) { return stopping_ || link_->connects != connects; });
      paused_ = false;
      continue;
    }
    // Refused by a connected broker: given up, so it cannot hold up the rest.
    GiveUp(st);
    Settle(seq);
    MaybeDrained();
  }
}

// With delivery reports, pending includes messages handed over but not yet confirmed, because they
// stay in the backlog until settled. The direct and failed counts are atomics because publishers
// raise the direct one without the lock.
BufferStats BufferedMQ::Stats() const {
  core::MutexLock lk(link_->mu);
  BufferStats s = stats_;
  s.pending = backlog_->size();
  s.pending_bytes = backlog_->bytes();
  s.unconfirmed = handed_.size();
  s.direct = direct_.load(std::memory_order_relaxed);
  s.failed = failed_.load(std::memory_order_relaxed);
  return s;
}

bool BufferedMQ::connected() const {
  core::MutexLock lk(link_->mu);
  return link_->connected;
}

// Returns false if the backlog still holds messages at the timeout. With delivery reports, being
// handed over is not enough: the messages must be settled.
bool BufferedMQ::WaitDrained(std::chrono::milliseconds timeout) const {
  core::MutexLock lk(link_->mu);
  return link_->drained.wait_for(lk.Native(), timeout, [&]() REQUIRES(link_->mu) { return backlog_->empty(); });
}

void BufferedMQ::Close(std::chrono::milliseconds grace) {
  {
    core::MutexLock lk(link_->mu);
    if (closed_) return;
    // Waiting helps only while connected; a loss during the wait ends it early through the
    // watcher.
    if (!backlog_->empty() && link_->connected && grace.count() > 0) {
      link_->drained.wait_for(lk.Native(), grace,
                              [&]() REQUIRES(link_->mu) { return backlog_->empty() || !link_->connected; });
    }
    // From here on publishers bypass the backlog. The lock is released before the join, because
    // the flusher needs it to see stopping_ and return.
    closed_ = true;
    stopping_ = true;
  }
  link_->cv.notify_all();
  if (flusher_.joinable()) flusher_.join();
  core::MutexLock lk(link_->mu);
  // Lets later publishes without delivery reports go straight to the transport instead of through
  // Keep.
  backlogged_.store(false, std::memory_order_release);
  if (!backlog_->empty()) {
    if (spool_) {
      logger::Warnf("消息暂存: {} 条消息留在暂存目录, 下次启动后发送", backlog_->size());
    } else {
      logger::Errorf("消息暂存: 关闭时 {} 条消息未能发出, 已丢弃", backlog_->size());
    }
  }
  backlog_->Sync();
}

core::Result<Connection> WithBuffer(Connection inner, const BufferConfig& cfg, core::Clock& clock) {
  // No memory allowance and no directory turns buffering off, and the connection is returned as it
  // came.
  if (cfg.Memory == 0 && cfg.Dir.empty()) return inner;
  auto b = BufferedMQ::Create(inner.mq, cfg, clock);
  if (!b.ok()) {
    // The caller gets only an error and no connection to close, so the transport is closed here.
    if (inner.close) inner.close();
    return b.status();
  }
  Connection c;
  c.mq = *b;
  // The closure shares ownership of the buffer. The buffer closes first because it needs the open
  // transport to send what is left, for up to kCloseGrace.
  c.close = [b = *b, close = std::move(inner.close)] {
    b->Close(kCloseGrace);
    if (close) close();
  };
  return c;
}

}  // namespace mq
