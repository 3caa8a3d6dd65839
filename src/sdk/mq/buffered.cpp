#include "sdk/mq/buffered.h"

#include <string>
#include <utility>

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

}  // namespace

namespace {

// Tells the buffer about the transport's connection events.
class ConnectionWatcher final : public Callback {
 public:
  explicit ConnectionWatcher(std::shared_ptr<BufferedMQ::Link> link) : link_(std::move(link)) {}
  core::Status Connect(MQ&) override {
    {
      core::MutexLock lk(link_->mu);
      link_->connected = true;
      ++link_->connects;
    }
    link_->cv.notify_all();
    return core::Status::Ok();
  }
  core::Status Lost(MQ&) override {
    core::MutexLock lk(link_->mu);
    link_->connected = false;
    return core::Status::Ok();
  }

 private:
  const std::shared_ptr<BufferedMQ::Link> link_;
};

}  // namespace

core::Result<std::shared_ptr<BufferedMQ>> BufferedMQ::Create(std::shared_ptr<MQ> inner, const BufferConfig& cfg,
                                                             core::Clock& clock) {
  std::unique_ptr<Backlog> backlog;
  const bool spool = !cfg.Dir.empty();
  if (spool) {
    auto s = OpenSpool(cfg.Dir, cfg.Disk << 20, cfg.Fsync);
    if (!s.ok()) return s.status();
    backlog = std::move(*s);
  } else {
    backlog = NewMemoryBacklog(cfg.Memory, cfg.MemoryLimit << 20);
  }
  auto link = std::make_shared<Link>();
  std::shared_ptr<BufferedMQ> b(new BufferedMQ(std::move(inner), std::move(backlog), link, spool, clock));
  b->inner_->Callback(std::make_shared<ConnectionWatcher>(link));
  {
    // No other thread reads these yet; the lock keeps the rule that they are
    // read and written with it held.
    core::MutexLock lk(b->link_->mu);
    if (!b->backlog_->empty()) {
      logger::Infof("消息暂存: 上次运行留下 {} 条消息待发送", b->backlog_->size());
      b->backlogged_ = true;
      b->outage_start_ = clock.Now();
    }
  }
  b->flusher_ = std::thread([p = b.get()] { p->Flush(); });
  return b;
}

BufferedMQ::BufferedMQ(std::shared_ptr<MQ> inner, std::unique_ptr<Backlog> backlog, std::shared_ptr<Link> link,
                       bool spool, core::Clock& clock)
    : inner_(std::move(inner)), link_(std::move(link)), spool_(spool), clock_(clock), backlog_(std::move(backlog)) {}

BufferedMQ::~BufferedMQ() { Close(std::chrono::milliseconds(0)); }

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
  if (!backlogged_.load(std::memory_order_acquire)) {
    core::Status st = inner_->Publish(ctx, parts, payload);
    if (st.ok()) {
      direct_.fetch_add(1, std::memory_order_relaxed);
      return st;
    }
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
  if (closed_) {
    lk.Unlock();
    return cause.ok() ? inner_->Publish(core::Context(), parts, payload) : cause;
  }
  uint64_t dropped = 0;
  if (auto st = backlog_->Push(m, &dropped); !st.ok()) {
    NoteDropped(1);
    logger::Errorf("{}", st.message());
    return st;
  }
  ++stats_.buffered;
  if (!backlogged_.load(std::memory_order_relaxed)) {
    backlogged_.store(true, std::memory_order_release);
    outage_start_ = clock_.Now();
    outage_kept_ = outage_dropped_ = 0;
    logger::Warnf("消息队列不可用, 消息暂存待发: {}", cause.ok() ? std::string("-") : cause.message());
  }
  ++outage_kept_;
  if (dropped > 0) NoteDropped(dropped);
  lk.Unlock();
  link_->cv.notify_all();
  return core::Status::Ok();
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

void BufferedMQ::MarkDrained() {
  backlogged_.store(false, std::memory_order_release);
  backlog_->Sync();
  if (drops_unlogged_ > 0) {
    logger::Warnf("消息暂存已满: 丢弃最旧的消息 {} 条, 累计丢弃 {} 条", drops_unlogged_, stats_.dropped);
    drops_unlogged_ = 0;
    last_drop_log_ = clock_.Now();
  }
  logger::Infof("暂存消息已全部发出: 暂存 {} 条, 丢弃 {} 条, 用时 {}", outage_kept_, outage_dropped_,
                Took(clock_.Now() - outage_start_));
  link_->cv.notify_all();
}

void BufferedMQ::Flush() {
  core::Backoff retry(core::Backoff::Policy{kFirstRetry, kLongestRetry, 2.0, 0.5});
  const core::Context ctx = core::Context();
  core::MutexLock lk(link_->mu);
  for (;;) {
    // The spool times its fsync on the system's clock, so this wake-up does too.
    link_->cv.wait_for(lk.Native(), kIdleWake, [&]() REQUIRES(link_->mu) { return stopping_ || !backlog_->empty(); });
    backlog_->SyncIfDue();
    if (stopping_) return;
    if (!backlogged_.load(std::memory_order_relaxed)) continue;
    uint64_t seq = 0, dropped = 0;
    const Message* front = backlog_->Front(&seq, &dropped);
    if (dropped > 0) NoteDropped(dropped);
    if (front == nullptr) {
      MarkDrained();
      continue;
    }
    const Message m = *front;
    // A connection reported from here on cuts the pause after a failure short.
    const uint64_t connects = link_->connects;
    lk.Unlock();
    const core::Status st = inner_->Publish(ctx, m.parts, m.payload);
    lk.Lock();
    if (st.ok() || (!IsUnavailable(st) && link_->connected)) {
      backlog_->Pop(seq);
      if (st.ok()) {
        ++stats_.flushed;
        retry.Reset();
      } else {
        ++stats_.rejected;
        ++rejects_unlogged_;
        const auto now = clock_.Now();
        if (now - last_reject_log_ >= kLogEvery) {
          logger::Errorf("暂存消息发送失败, 已放弃 {} 条: {}", rejects_unlogged_, st.message());
          rejects_unlogged_ = 0;
          last_reject_log_ = now;
        }
      }
      if (backlog_->empty()) MarkDrained();
      continue;
    }
    // Still unreachable: wait for a connection or the next attempt.
    clock_.WaitUntil(lk.Native(), link_->cv, clock_.Now() + retry.Next(),
                     [&]() REQUIRES(link_->mu) { return stopping_ || link_->connects != connects; });
  }
}

BufferStats BufferedMQ::Stats() const {
  core::MutexLock lk(link_->mu);
  BufferStats s = stats_;
  s.pending = backlog_->size();
  s.pending_bytes = backlog_->bytes();
  s.direct = direct_.load(std::memory_order_relaxed);
  s.failed = failed_.load(std::memory_order_relaxed);
  return s;
}

bool BufferedMQ::connected() const {
  core::MutexLock lk(link_->mu);
  return link_->connected;
}

bool BufferedMQ::WaitDrained(std::chrono::milliseconds timeout) const {
  core::MutexLock lk(link_->mu);
  return link_->cv.wait_for(lk.Native(), timeout, [&]() REQUIRES(link_->mu) { return backlog_->empty(); });
}

void BufferedMQ::Close(std::chrono::milliseconds grace) {
  {
    core::MutexLock lk(link_->mu);
    if (closed_) return;
    if (!backlog_->empty() && link_->connected && grace.count() > 0) {
      link_->cv.wait_for(lk.Native(), grace,
                         [&]() REQUIRES(link_->mu) { return backlog_->empty() || !link_->connected; });
    }
    closed_ = true;
    stopping_ = true;
  }
  link_->cv.notify_all();
  if (flusher_.joinable()) flusher_.join();
  core::MutexLock lk(link_->mu);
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
  if (cfg.Memory == 0 && cfg.Dir.empty()) return inner;
  auto b = BufferedMQ::Create(inner.mq, cfg, clock);
  if (!b.ok()) {
    if (inner.close) inner.close();
    return b.status();
  }
  Connection c;
  c.mq = *b;
  c.close = [b = *b, close = std::move(inner.close)] {
    b->Close(kCloseGrace);
    if (close) close();
  };
  return c;
}

}  // namespace mq
