#include "sdk/mq/buffered.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include "core/clock.h"
#include "core/duration.h"
#include "logger/memory_sink.h"
#include "sdk/mq/spool.h"
#include "support/process.h"
#include "support/wait.h"

namespace mq {
namespace {

using namespace std::chrono_literals;

const core::Context kCtx = core::Context();

// A transport that is up or down at the test's command. Down, a publish
// fails as an unreachable broker's would; a payload starting with "bad" is
// refused even when up.
class FakeTransport final : public MQ {
 public:
  void Callback(std::shared_ptr<mq::Callback> cb) override {
    std::lock_guard lk(mu_);
    callbacks_.push_back(std::move(cb));
  }
  core::Status Consume(const core::Context&, const std::vector<std::string>&, int, Handler) override {
    return core::Status::Ok();
  }
  core::Status UnSubscription(const core::Context&, const std::vector<std::string>&) override {
    return core::Status::Ok();
  }
  core::Status Publish(const core::Context&, const std::vector<std::string>& parts, std::string_view payload) override {
    std::lock_guard lk(mu_);
    ++attempts_;
    if (!up_) return unmarked_ ? core::Error("write failed") : Unavailable(core::Error("not connected"));
    if (payload.substr(0, 3) == "bad") return core::Error("refused");
    sent_.push_back(Message{parts, std::string(payload)});
    if (go_down_after_ > 0 && sent_.size() == go_down_after_) up_ = false;
    cv_.notify_all();
    return core::Status::Ok();
  }

  // Goes down; `report` tells the callbacks as a transport that noticed would.
  void Down(bool report = true) {
    std::vector<std::shared_ptr<mq::Callback>> cbs;
    {
      std::lock_guard lk(mu_);
      up_ = false;
      cbs = callbacks_;
    }
    if (report) {
      for (auto& cb : cbs) (void)cb->Lost(*this);
    }
  }
  // Comes back; `report` as for Down.
  void Up(bool report = true) {
    std::vector<std::shared_ptr<mq::Callback>> cbs;
    {
      std::lock_guard lk(mu_);
      up_ = true;
      cbs = callbacks_;
    }
    if (report) {
      for (auto& cb : cbs) (void)cb->Connect(*this);
    }
  }
  // Publishes tried so far, sent or not.
  size_t attempts() {
    std::lock_guard lk(mu_);
    return attempts_;
  }
  bool up() {
    std::lock_guard lk(mu_);
    return up_;
  }
  // Failures while down carry no Unavailable mark.
  void Unmarked() {
    std::lock_guard lk(mu_);
    unmarked_ = true;
  }
  // Goes down (without reporting it) once `n` messages in all were sent.
  void DownAfter(size_t n) {
    std::lock_guard lk(mu_);
    go_down_after_ = n;
  }
  std::vector<Message> sent() {
    std::lock_guard lk(mu_);
    return sent_;
  }
  bool WaitSent(size_t n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 20s, [&] { return sent_.size() >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool up_ = true;
  bool unmarked_ = false;
  size_t go_down_after_ = 0;
  size_t attempts_ = 0;
  std::vector<std::shared_ptr<mq::Callback>> callbacks_;
  std::vector<Message> sent_;
};

std::vector<std::string> Payloads(const std::vector<Message>& ms) {
  std::vector<std::string> out;
  for (const auto& m : ms) out.push_back(m.payload);
  return out;
}

std::vector<std::string> Numbers(int from, int to) {
  std::vector<std::string> out;
  for (int i = from; i <= to; ++i) out.push_back(std::to_string(i));
  return out;
}

BufferConfig Memory(uint64_t messages, uint64_t mib = 64) {
  BufferConfig c;
  c.Memory = messages;
  c.MemoryLimit = mib;
  return c;
}

std::shared_ptr<BufferedMQ> Make(const std::shared_ptr<FakeTransport>& t, const BufferConfig& cfg,
                                 core::Clock& clock = core::SystemClock()) {
  auto b = BufferedMQ::Create(t, cfg, clock);
  EXPECT_TRUE(b.ok()) << b.status().message();
  return b.ok() ? *b : nullptr;
}

TEST(BufferedTest, KeepsMessagesInOrderWhileDownAndSendsThemWhenBack) {
  // Down as reported by the transport, or only seen in failures (marked or not).
  const struct {
    const char* name;
    bool report;
    bool unmarked;
  } cases[] = {{"reported", true, false}, {"failures only", false, false}, {"reported, unmarked failures", true, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Never moved: the flush after the outage starts on the reported
    // connection, not at the end of a retry pause.
    core::ManualClock clock;
    auto t = std::make_shared<FakeTransport>();
    auto b = Make(t, Memory(1000), clock);
    for (int i = 1; i <= 10; ++i) ASSERT_TRUE(b->Publish(kCtx, {"data", "p"}, std::to_string(i)).ok());
    EXPECT_EQ(t->sent().size(), 10u);  // straight through while up
    EXPECT_EQ(b->Stats().buffered, 0u);

    if (c.unmarked) t->Unmarked();
    t->Down(c.report);
    for (int i = 11; i <= 100; ++i) ASSERT_TRUE(b->Publish(kCtx, {"data", "p"}, std::to_string(i)).ok()) << i;
    EXPECT_EQ(b->Stats().buffered, 90u);
    EXPECT_EQ(t->sent().size(), 10u);

    t->Up();
    ASSERT_TRUE(b->WaitDrained(20s));
    ASSERT_TRUE(b->Publish(kCtx, {"data", "p"}, "101").ok());
    EXPECT_EQ(Payloads(t->sent()), Numbers(1, 101));
    const BufferStats s = b->Stats();
    EXPECT_EQ(s.flushed, 90u);
    EXPECT_EQ(s.dropped, 0u);
    EXPECT_EQ(s.pending, 0u);
    EXPECT_EQ(t->sent()[50].parts, (std::vector<std::string>{"data", "p"}));
  }
}

TEST(BufferedTest, OrderHoldsWhenOutagesComeAndGoUnderLoad) {
  auto t = std::make_shared<FakeTransport>();
  auto b = Make(t, Memory(100000));
  constexpr int kTotal = 20000;
  std::atomic<bool> done{false};
  std::thread publisher([&] {
    for (int i = 1; i <= kTotal; ++i) EXPECT_TRUE(b->Publish(kCtx, {"x"}, std::to_string(i)).ok());
    done = true;
  });
  // The transport drops out by itself every 2,000 messages; the test brings
  // it back each time something is waiting.
  for (size_t n = 2000; n < kTotal; n += 2000) {
    t->DownAfter(n);
    ASSERT_TRUE(t->WaitSent(n));
    if (!t->up()) {
      t->Up();
    }
  }
  publisher.join();
  if (!t->up()) t->Up();
  ASSERT_TRUE(b->WaitDrained(20s));
  const auto got = Payloads(t->sent());
  ASSERT_EQ(got.size(), static_cast<size_t>(kTotal));
  EXPECT_EQ(got, Numbers(1, kTotal));
}

TEST(BufferedTest, TheBoundDropsTheOldestAndCountsAndLogsAtABoundedRate) {
  const struct {
    const char* name;
    BufferConfig cfg;
    int count;
    size_t size;
    int kept;
  } cases[] = {
      {"message bound", Memory(100), 250, 10, 100},
      {"byte bound", Memory(100000, 1), 30, 100 * 1024, 10},  // ten 100 KiB messages fit in 1 MiB
  };
  const logger::Logger saved = logger::Default();
  const auto dropLines = [](logger::testing::MemorySink& sink) {
    std::vector<std::string> lines;
    for (const auto& r : sink.records()) {
      if (r.find("消息暂存已满") != std::string::npos) lines.push_back(r);
    }
    return lines;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sink = std::make_shared<logger::testing::MemorySink>();
    logger::SetDefault(logger::testing::MakeLogger(sink, false));
    core::ManualClock clock;  // still while the drops happen: the rate limit holds them back
    auto t = std::make_shared<FakeTransport>();
    auto b = Make(t, c.cfg, clock);
    t->Down();
    for (int i = 1; i <= c.count; ++i) {
      std::string p = std::to_string(i);
      p.resize(c.size, ' ');
      ASSERT_TRUE(b->Publish(kCtx, {"d"}, p).ok());
    }
    EXPECT_EQ(dropLines(*sink).size(), 1u);  // the first drop, at once
    EXPECT_EQ(b->Stats().dropped, static_cast<uint64_t>(c.count - c.kept));
    EXPECT_EQ(b->Stats().pending, static_cast<uint64_t>(c.kept));
    t->Up();
    ASSERT_TRUE(b->WaitDrained(20s));
    std::vector<std::string> got;
    for (auto& p : Payloads(t->sent())) got.push_back(p.substr(0, p.find(' ')));
    EXPECT_EQ(got, Numbers(c.count - c.kept + 1, c.count));  // the newest survive, in order

    // Every drop was counted, but logged in two lines: the first drop at
    // once, the rest when the backlog emptied.
    const auto lines = dropLines(*sink);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(
        lines[1].find(fmt::format("丢弃最旧的消息 {} 条, 累计丢弃 {} 条", c.count - c.kept - 1, c.count - c.kept)),
        std::string::npos)
        << lines[1];
    b->Close(0ms);
    logger::SetDefault(saved);
  }

  // Ten seconds after the last line, the next drop is logged at once with
  // those held back since.
  auto sink = std::make_shared<logger::testing::MemorySink>();
  logger::SetDefault(logger::testing::MakeLogger(sink, false));
  core::ManualClock clock;
  auto t = std::make_shared<FakeTransport>();
  auto b = Make(t, Memory(1), clock);
  t->Down();
  for (const char* p : {"a", "b", "c"}) ASSERT_TRUE(b->Publish(kCtx, {"d"}, p).ok());
  clock.Advance(9999ms);
  ASSERT_TRUE(b->Publish(kCtx, {"d"}, "d").ok());
  EXPECT_EQ(dropLines(*sink).size(), 1u);
  clock.Advance(1ms);
  ASSERT_TRUE(b->Publish(kCtx, {"d"}, "e").ok());
  const auto lines = dropLines(*sink);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[1].find("丢弃最旧的消息 3 条, 累计丢弃 4 条"), std::string::npos) << lines[1];
  b->Close(0ms);
  logger::SetDefault(saved);
}

TEST(BufferedTest, UnreportedReturnIsFoundByRetriesAfterGrowingPauses) {
  const logger::Logger saved = logger::Default();
  auto sink = std::make_shared<logger::testing::MemorySink>();
  logger::SetDefault(logger::testing::MakeLogger(sink, false));
  core::ManualClock clock;
  auto t = std::make_shared<FakeTransport>();
  auto b = Make(t, Memory(100), clock);
  t->Down(false);
  ASSERT_TRUE(b->Publish(kCtx, {"d"}, "1").ok());  // tried once, then kept

  // After every failed attempt a pause: 100 ms doubling up to 2 s, each
  // shortened by a random share of at most half. The transport comes back
  // during the last one, without saying so.
  const core::Duration full[] = {100ms, 200ms, 400ms, 800ms, 1600ms, 2s, 2s};
  core::Duration outage{0};
  for (size_t i = 0; i < std::size(full); ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(clock.AwaitWaits(i + 1));
    EXPECT_EQ(t->attempts(), i + 2);
    const core::Duration pause = clock.LatestWaitLength();
    EXPECT_LE(pause, full[i]);
    EXPECT_GE(pause, full[i] / 2);
    if (i + 1 == std::size(full)) t->Up(false);
    clock.Advance(pause);
    outage += pause;
  }
  ASSERT_TRUE(b->WaitDrained(20s));
  EXPECT_EQ(Payloads(t->sent()), std::vector<std::string>{"1"});
  EXPECT_EQ(t->attempts(), std::size(full) + 2);
  // The outage is timed on the same clock.
  const std::string drained =
      fmt::format("暂存消息已全部发出: 暂存 1 条, 丢弃 0 条, 用时 {}",
                  core::FormatDuration(std::chrono::duration_cast<std::chrono::milliseconds>(outage)));
  const auto records = sink->records();
  EXPECT_TRUE(std::any_of(records.begin(), records.end(), [&](const std::string& r) {
    return r.find(drained) != std::string::npos;
  })) << drained;

  // A sent message starts the pauses over; a reported connection ends a
  // pause at once (the clock does not move again).
  t->Down(false);
  ASSERT_TRUE(b->Publish(kCtx, {"d"}, "2").ok());
  ASSERT_TRUE(clock.AwaitWaits(std::size(full) + 1));
  EXPECT_LE(clock.LatestWaitLength(), full[0]);
  EXPECT_GE(clock.LatestWaitLength(), full[0] / 2);
  t->Up();
  ASSERT_TRUE(b->WaitDrained(20s));
  EXPECT_EQ(Payloads(t->sent()), (std::vector<std::string>{"1", "2"}));
  b->Close(0ms);
  logger::SetDefault(saved);
}

TEST(BufferedTest, RefusedMessagesAreReportedWhenUpAndGivenUpAfterAnOutage) {
  auto t = std::make_shared<FakeTransport>();
  auto b = Make(t, Memory(1000));
  // Connected: the transport's own refusal comes back to the caller.
  EXPECT_EQ(b->Publish(kCtx, {"d"}, "bad-1").message(), "refused");
  EXPECT_EQ(b->Stats().buffered, 0u);

  // Kept during an outage, refused after it: given up without holding up the rest.
  t->Down();
  for (const char* p : {"a", "bad-2", "b"}) ASSERT_TRUE(b->Publish(kCtx, {"d"}, p).ok());
  t->Up();
  ASSERT_TRUE(b->WaitDrained(20s));
  EXPECT_EQ(Payloads(t->sent()), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(b->Stats().rejected, 1u);

  // A message that can never fit the bound is refused at once.
  auto small = Make(t, Memory(10, 1));
  t->Down();
  EXPECT_FALSE(small->Publish(kCtx, {"d"}, std::string(2 << 20, 'x')).ok());
  EXPECT_EQ(small->Stats().dropped, 1u);
  t->Up();
}

TEST(BufferedTest, ClosingSendsWhatWaitsWhenConnectedAndOtherwiseGivesUp) {
  auto t = std::make_shared<FakeTransport>();
  {
    auto b = Make(t, Memory(1000));
    t->Down(false);  // failures only: the buffer still believes it is connected
    for (int i = 1; i <= 5; ++i) ASSERT_TRUE(b->Publish(kCtx, {"d"}, std::to_string(i)).ok());
    t->Up();
    b->Close(10s);
    EXPECT_EQ(Payloads(t->sent()), Numbers(1, 5));
  }
  {
    auto b = Make(t, Memory(1000));
    t->Down();
    ASSERT_TRUE(b->Publish(kCtx, {"d"}, "6").ok());
    b->Close(10s);  // not connected: returns without waiting for the grace
    EXPECT_EQ(b->Stats().pending, 1u);
    // Closed: publishes go to the transport and its failure is returned.
    EXPECT_FALSE(b->Publish(kCtx, {"d"}, "7").ok());
    t->Up();
    EXPECT_TRUE(b->Publish(kCtx, {"d"}, "8").ok());
    EXPECT_EQ(Payloads(t->sent()).back(), "8");
  }
}

TEST(BufferedTest, KeepingOffLeavesTheTransportAlone) {
  auto t = std::make_shared<FakeTransport>();
  Connection inner{t, [] {}};
  auto c = WithBuffer(inner, Memory(0));
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->mq.get(), t.get());
  t->Down();
  EXPECT_TRUE(IsUnavailable(c->mq->Publish(kCtx, {"d"}, "x")));

  bool closed = false;
  auto w = WithBuffer(Connection{t, [&] { closed = true; }}, Memory(10));
  ASSERT_TRUE(w.ok());
  EXPECT_NE(w->mq.get(), t.get());
  w->close();
  EXPECT_TRUE(closed);
  t->Up();
}

TEST(BufferedTest, TheSpoolCarriesMessagesOverARestart) {
  testsupport::TempDir dir;
  BufferConfig cfg;
  cfg.Dir = dir.path() + "/spool";
  auto t = std::make_shared<FakeTransport>();
  {
    auto b = Make(t, cfg);
    t->Down();
    for (int i = 1; i <= 50; ++i) ASSERT_TRUE(b->Publish(kCtx, {"data", "p1"}, std::to_string(i)).ok());
    b->Close(0ms);
  }
  auto left = ReadSpool(cfg.Dir);
  ASSERT_TRUE(left.ok());
  EXPECT_EQ(Payloads(*left), Numbers(1, 50));

  t->Up();
  auto b = Make(t, cfg);
  ASSERT_TRUE(b->Publish(kCtx, {"data", "p1"}, "51").ok());  // behind what was left
  ASSERT_TRUE(b->WaitDrained(20s));
  EXPECT_EQ(Payloads(t->sent()), Numbers(1, 51));
  EXPECT_TRUE(ReadSpool(cfg.Dir)->empty());
}

// ---- acknowledged sending ----

// A transport whose broker confirms each message when the test says so.
// Down, a hand-over fails as an unreachable broker's would.
class AckingTransport final : public MQ, public Acknowledging {
 public:
  explicit AckingTransport(size_t window) : window_(window) {}
  void Callback(std::shared_ptr<mq::Callback> cb) override {
    std::lock_guard lk(mu_);
    callbacks_.push_back(std::move(cb));
  }
  core::Status Consume(const core::Context&, const std::vector<std::string>&, int, Handler) override {
    return core::Status::Ok();
  }
  core::Status UnSubscription(const core::Context&, const std::vector<std::string>&) override {
    return core::Status::Ok();
  }
  // Without the buffer (after it closed): counted only.
  core::Status Publish(const core::Context&, const std::vector<std::string>&, std::string_view) override {
    std::lock_guard lk(mu_);
    ++untracked_;
    return core::Status::Ok();
  }
  Acknowledging* Acks() override { return this; }
  size_t Window() const override { return window_; }
  void Listen(std::shared_ptr<DeliveryListener> l) override {
    std::lock_guard lk(mu_);
    listener_ = std::move(l);
  }
  core::Status Send(const std::vector<std::string>&, std::string_view payload, uint64_t tag) override {
    std::lock_guard lk(mu_);
    if (!up_) return Unavailable(core::Error("not connected"));
    if (payload.substr(0, 3) == "bad") return core::Error("refused at once");
    sends_.push_back({tag, std::string(payload)});
    open_.push_back(tag);
    cv_.notify_all();
    return core::Status::Ok();
  }

  // The broker confirms (or fails) the message handed over with `tag`.
  void Ack(uint64_t tag) {
    Answer(tag, [&](DeliveryListener& l) { l.Acked(tag); });
  }
  void Fail(uint64_t tag, bool retry, bool maybe) {
    Answer(tag, [&](DeliveryListener& l) { l.Failed(tag, Unavailable(core::Error("lost")), retry, maybe); });
  }
  // Confirms every message awaiting its answer, oldest first.
  void AckAll() {
    for (uint64_t tag : Open()) Ack(tag);
  }
  // The connection ends: the loss is reported (with `why` when given), then
  // every message awaiting its answer fails (maybe delivered), as a real
  // transport reports them.
  void Down(const core::Status& why = core::Status::Ok()) {
    std::vector<std::shared_ptr<mq::Callback>> cbs;
    {
      std::lock_guard lk(mu_);
      up_ = false;
      cbs = callbacks_;
    }
    for (auto& cb : cbs) (void)(why.ok() ? cb->Lost(*this) : cb->LostBecause(*this, why));
    for (uint64_t tag : Open()) Fail(tag, true, true);
  }
  void Up() {
    std::vector<std::shared_ptr<mq::Callback>> cbs;
    {
      std::lock_guard lk(mu_);
      up_ = true;
      cbs = callbacks_;
    }
    for (auto& cb : cbs) (void)cb->Connect(*this);
  }
  std::vector<uint64_t> Open() {
    std::lock_guard lk(mu_);
    return open_;
  }
  // Payloads in the order they were handed over (again included).
  std::vector<std::string> Sent() {
    std::lock_guard lk(mu_);
    std::vector<std::string> out;
    for (const auto& s : sends_) out.push_back(s.second);
    return out;
  }
  bool WaitSent(size_t n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 20s, [&] { return sends_.size() >= n; });
  }
  // Waits until exactly `n` messages await their answer.
  bool WaitOpen(size_t n) {
    return testsupport::Eventually([&] { return Open().size() == n; }, 20s);
  }

 private:
  void Answer(uint64_t tag, const std::function<void(DeliveryListener&)>& say) {
    std::shared_ptr<DeliveryListener> l;
    {
      std::lock_guard lk(mu_);
      auto it = std::find(open_.begin(), open_.end(), tag);
      ASSERT_NE(it, open_.end()) << "no message awaits an answer under " << tag;
      open_.erase(it);
      l = listener_;
    }
    say(*l);
  }

  const size_t window_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool up_ = true;
  size_t untracked_ = 0;
  std::shared_ptr<DeliveryListener> listener_;
  std::vector<std::shared_ptr<mq::Callback>> callbacks_;
  std::vector<std::pair<uint64_t, std::string>> sends_;
  std::vector<uint64_t> open_;  // handed over, no answer yet, in order
};

std::shared_ptr<BufferedMQ> MakeAcked(const std::shared_ptr<AckingTransport>& t, const BufferConfig& cfg,
                                      core::Clock& clock = core::SystemClock()) {
  auto b = BufferedMQ::Create(t, cfg, clock);
  EXPECT_TRUE(b.ok()) << b.status().message();
  return b.ok() ? *b : nullptr;
}

TEST(AcknowledgedTest, AMessageLeavesOnlyOnceConfirmedAndAtMostTheWindowWaits) {
  auto t = std::make_shared<AckingTransport>(3);
  auto b = MakeAcked(t, Memory(1000));
  for (int i = 1; i <= 5; ++i) ASSERT_TRUE(b->Publish(kCtx, {"data", "p"}, std::to_string(i)).ok());
  // Three handed over by the publishing thread, two waiting for room.
  EXPECT_EQ(t->Sent(), Numbers(1, 3));
  BufferStats s = b->Stats();
  EXPECT_EQ(s.pending, 5u);
  EXPECT_EQ(s.unconfirmed, 3u);
  EXPECT_EQ(s.buffered, 2u);

  // A confirmation out of order frees room, but the oldest end stays.
  const std::vector<uint64_t> open = t->Open();
  ASSERT_EQ(open.size(), 3u);
  t->Ack(open[1]);
  ASSERT_TRUE(t->WaitSent(4));
  EXPECT_EQ(b->Stats().pending, 5u);
  t->Ack(open[0]);
  EXPECT_EQ(b->Stats().pending, 3u);  // 1 and 2 are gone, 3 is not confirmed
  ASSERT_TRUE(t->WaitSent(5));
  ASSERT_TRUE(t->WaitOpen(3));
  t->AckAll();
  ASSERT_TRUE(b->WaitDrained(20s));
  EXPECT_EQ(t->Sent(), Numbers(1, 5));
  s = b->Stats();
  EXPECT_EQ(s.direct, 3u);
  EXPECT_EQ(s.flushed, 2u);
  EXPECT_EQ(s.resent, 0u);
  EXPECT_EQ(s.unconfirmed, 0u);
}

TEST(AcknowledgedTest, FailedDeliveriesGoAgainAheadOfEverythingBehindThem) {
  core::ManualClock clock;  // never moved: only the reported connection resumes sending
  auto t = std::make_shared<AckingTransport>(100);
  auto b = MakeAcked(t, Memory(1000), clock);
  for (int i = 1; i <= 5; ++i) ASSERT_TRUE(b->Publish(kCtx, {"data", "p"}, std::to_string(i)).ok());
  t->Ack(t->Open()[0]);  // 1 arrived; 2 to 5 were on their way when the connection broke
  t->Down();
  EXPECT_FALSE(b->connected());
  for (int i = 6; i <= 8; ++i) ASSERT_TRUE(b->Publish(kCtx, {"data", "p"}, std::to_string(i)).ok());
  EXPECT_EQ(b->Stats().pending, 7u);

  t->Up();
  ASSERT_TRUE(t->WaitSent(12));
  // 2 to 5 again, in order, then what waited.
  std::vector<std::string> want = Numbers(1, 5);
  for (const auto& n : Numbers(2, 8)) want.push_back(n);
  EXPECT_EQ(t->Sent(), want);
  t->AckAll();
  ASSERT_TRUE(b->WaitDrained(20s));
  const BufferStats s = b->Stats();
  EXPECT_EQ(s.resent, 4u);  // each may be a duplicate
  EXPECT_EQ(s.dropped, 0u);
  EXPECT_EQ(s.rejected, 0u);
  EXPECT_EQ(s.direct + s.flushed, 8u);
}

TEST(AcknowledgedTest, AnOutageFoundBeforeAnySendFailedIsLoggedWithTheTransportsReason) {
  const struct {
    const char* name;
    core::Status why;  // what the transport said with the loss
    const char* line;
  } cases[] = {
      {"reason given", core::Error("all brokers are down"), "消息队列不可用, 消息暂存待发: all brokers are down"},
      {"no reason", core::Status::Ok(), "消息队列不可用, 消息暂存待发: -"},
  };
  const logger::Logger saved = logger::Default();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto sink = std::make_shared<logger::testing::MemorySink>();
    logger::SetDefault(logger::testing::MakeLogger(sink, false));
    core::ManualClock clock;
    auto t = std::make_shared<AckingTransport>(10);
    auto b = MakeAcked(t, Memory(100), clock);
    t->Down(c.why);  // nothing was on its way: no failed delivery says why
    ASSERT_TRUE(b->Publish(kCtx, {"data", "p"}, "1").ok());
    std::vector<std::string> lines;
    for (const auto& r : sink->records()) {
      if (r.find("消息队列不可用") != std::string::npos) lines.push_back(r);
    }
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(c.line), std::string::npos) << lines[0];
    t->Up();
    ASSERT_TRUE(t->WaitSent(1));
    t->AckAll();
    ASSERT_TRUE(b->WaitDrained(20s));
    b->Close(0ms);
    logger::SetDefault(saved);
  }
}

TEST(AcknowledgedTest, RefusedForGoodIsGivenUpAndHoldsNothingUp) {
  auto t = std::make_shared<AckingTransport>(100);
  auto b = MakeAcked(t, Memory(1000));
  // Refused at hand-over: the caller hears of it.
  EXPECT_EQ(b->Publish(kCtx, {"data", "p"}, "bad").message(), "refused at once");
  for (int i = 1; i <= 3; ++i) ASSERT_TRUE(b->Publish(kCtx, {"data", "p"}, std::to_string(i)).ok());
  const std::vector<uint64_t> open = t->Open();
  ASSERT_EQ(open.size(), 3u);
  t->Fail(open[0], false, false);  // refused by the broker later
  t->Ack(open[1]);
  t->Ack(open[2]);
  ASSERT_TRUE(b->WaitDrained(20s));
  const BufferStats s = b->Stats();
  EXPECT_EQ(s.rejected, 1u);
  EXPECT_EQ(s.failed, 1u);
  EXPECT_EQ(s.direct, 2u);
  EXPECT_EQ(t->Sent(), Numbers(1, 3));  // nothing went twice
}

TEST(AcknowledgedTest, TheBoundDropsTheOldestEvenUnconfirmed) {
  auto t = std::make_shared<AckingTransport>(2);
  auto b = MakeAcked(t, Memory(4));
  for (int i = 1; i <= 6; ++i) ASSERT_TRUE(b->Publish(kCtx, {"data", "p"}, std::to_string(i)).ok());
  BufferStats s = b->Stats();
  EXPECT_EQ(s.dropped, 2u);  // 1 and 2, which await their confirmation
  EXPECT_EQ(s.pending, 4u);
  // Their late confirmations change nothing; 3 to 6 follow in order.
  t->AckAll();
  ASSERT_TRUE(t->WaitSent(4));
  ASSERT_TRUE(t->WaitOpen(2));
  t->AckAll();
  ASSERT_TRUE(t->WaitSent(6));
  ASSERT_TRUE(t->WaitOpen(2));
  t->AckAll();
  ASSERT_TRUE(b->WaitDrained(20s));
  EXPECT_EQ(t->Sent(), Numbers(1, 6));
  s = b->Stats();
  EXPECT_EQ(s.dropped, 2u);
  EXPECT_EQ(s.pending, 0u);
}

TEST(AcknowledgedTest, TheSpoolPositionStaysAtTheOldestUnconfirmedMessage) {
  testsupport::TempDir dir;
  BufferConfig cfg;
  cfg.Dir = dir.path() + "/spool";
  {
    auto t = std::make_shared<AckingTransport>(100);
    auto b = MakeAcked(t, cfg);
    for (int i = 1; i <= 5; ++i) ASSERT_TRUE(b->Publish(kCtx, {"data", "p"}, std::to_string(i)).ok());
    const std::vector<uint64_t> open = t->Open();
    ASSERT_EQ(open.size(), 5u);
    t->Ack(open[0]);
    t->Ack(open[1]);
    t->Ack(open[3]);  // ahead of 3, which is not confirmed
    b->Close(0ms);
  }
  // What a process killed now would find: everything from 3 on.
  auto left = ReadSpool(cfg.Dir);
  ASSERT_TRUE(left.ok());
  EXPECT_EQ(Payloads(*left), Numbers(3, 5));

  auto t = std::make_shared<AckingTransport>(100);
  auto b = MakeAcked(t, cfg);
  ASSERT_TRUE(b->Publish(kCtx, {"data", "p"}, "6").ok());
  ASSERT_TRUE(t->WaitSent(4));
  EXPECT_EQ(t->Sent(), Numbers(3, 6));  // what was left goes first
  t->AckAll();
  ASSERT_TRUE(b->WaitDrained(20s));
  EXPECT_TRUE(ReadSpool(cfg.Dir)->empty());
}

// ---- the backlogs themselves ----

Message Msg(std::vector<std::string> parts, std::string payload) {
  return Message{std::move(parts), std::move(payload)};
}

std::vector<Message> Drain(Backlog& b, uint64_t* dropped) {
  std::vector<Message> out;
  uint64_t seq = 0;
  while (const Message* m = b.Front(&seq, dropped)) {
    out.push_back(*m);
    b.Pop(seq);
  }
  return out;
}

MATCHER_P(SameMessages, want, "") {
  if (arg.size() != want.size()) return false;
  for (size_t i = 0; i < arg.size(); ++i) {
    if (arg[i].parts != want[i].parts || arg[i].payload != want[i].payload) return false;
  }
  return true;
}

TEST(SpoolTest, RecordsReadBackExactlyAfterReopening) {
  testsupport::TempDir dir;
  const std::vector<Message> msgs = {
      Msg({"data", "p1", "t1", "d1"}, R"({"v":"中文"})"),
      Msg({}, ""),
      Msg({"", "a/b", std::string(300, 'k')}, std::string("\0\x01\xff\n", 4)),
      Msg({"logs"}, std::string(100000, 'z')),
  };
  {
    auto s = OpenSpool(dir.path(), 1 << 20, 1s);
    ASSERT_TRUE(s.ok()) << s.status().message();
    uint64_t dropped = 0;
    for (const auto& m : msgs) ASSERT_TRUE((*s)->Push(m, &dropped).ok());
    EXPECT_EQ((*s)->size(), msgs.size());
    EXPECT_EQ(dropped, 0u);
  }
  EXPECT_THAT(*ReadSpool(dir.path()), SameMessages(msgs));
  auto s = OpenSpool(dir.path(), 1 << 20, 1s);
  ASSERT_TRUE(s.ok());
  uint64_t dropped = 0;
  EXPECT_THAT(Drain(**s, &dropped), SameMessages(msgs));
  EXPECT_EQ(dropped, 0u);
  // Emptied: the segment files are gone.
  size_t files = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) files += e.path().extension() == ".seg";
  EXPECT_EQ(files, 0u);
}

std::vector<Message> Numbered(int from, int to, size_t size = 0) {
  std::vector<Message> out;
  for (int i = from; i <= to; ++i) {
    std::string p = std::to_string(i);
    if (p.size() < size) p.resize(size, '.');
    out.push_back(Msg({"n"}, p));
  }
  return out;
}

void CopyDir(const std::string& from, const std::string& to) {
  std::filesystem::create_directories(to);
  for (const auto& e : std::filesystem::directory_iterator(from)) {
    std::filesystem::copy_file(e.path(), to + "/" + e.path().filename().string());
  }
}

TEST(SpoolTest, ACrashResendsAtMostTheMessagesSinceTheLastPositionAndLosesNone) {
  testsupport::TempDir dir;
  const std::string live = dir.path() + "/live", crashed = dir.path() + "/crashed";
  auto s = OpenSpool(live, 64 << 20, 1s);
  ASSERT_TRUE(s.ok());
  uint64_t dropped = 0, seq = 0;
  for (const auto& m : Numbered(1, 3000)) ASSERT_TRUE((*s)->Push(m, &dropped).ok());
  for (int i = 0; i < 1500; ++i) {
    ASSERT_NE((*s)->Front(&seq, &dropped), nullptr);
    (*s)->Pop(seq);
  }
  // What a process killed now leaves behind: the files as they are.
  CopyDir(live, crashed);
  auto r = OpenSpool(crashed, 64 << 20, 1s);
  ASSERT_TRUE(r.ok());
  const auto left = Drain(**r, &dropped);
  // The position was last written after 1,024 sends: 476 are sent again.
  EXPECT_THAT(left, SameMessages(Numbered(1025, 3000)));
  EXPECT_EQ(dropped, 0u);
}

TEST(SpoolTest, TornTailIsCutAndDamagedRecordsSkipToTheNextSegment) {
  testsupport::TempDir dir;
  uint64_t dropped = 0;
  {
    auto s = OpenSpool(dir.path(), 64 << 10, 1s);  // 8 KiB segments
    ASSERT_TRUE(s.ok());
    for (const auto& m : Numbered(1, 60, 500)) ASSERT_TRUE((*s)->Push(m, &dropped).ok());
  }
  std::vector<std::filesystem::path> segs;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    if (e.path().extension() == ".seg") segs.push_back(e.path());
  }
  std::sort(segs.begin(), segs.end());
  ASSERT_GE(segs.size(), 3u);
  // A crash in the middle of writing a record: a header promising more than follows.
  {
    std::ofstream tail(segs.back(), std::ios::binary | std::ios::app);
    tail.write("\x64\x00\x00\x00\x01\x02\x03\x04partial", 15);
  }
  // A flipped byte in the second segment's first record.
  {
    std::fstream f(segs[1], std::ios::binary | std::ios::in | std::ios::out);
    f.seekp(20);
    f.put('#');
  }
  auto s = OpenSpool(dir.path(), 64 << 10, 1s);
  ASSERT_TRUE(s.ok());
  ASSERT_TRUE((*s)->Push(Msg({"n"}, "61"), &dropped).ok());  // appended after the cut
  const auto got = Drain(**s, &dropped);
  // Messages numbered by segment: the first segment's and the third onwards survive.
  std::vector<int> nums;
  for (const auto& m : got) nums.push_back(std::stoi(m.payload));
  ASSERT_FALSE(nums.empty());
  EXPECT_EQ(nums.back(), 61);
  EXPECT_EQ(static_cast<int>(nums.size() + dropped), 61);
  EXPECT_GT(dropped, 0u);
  EXPECT_TRUE(std::is_sorted(nums.begin(), nums.end()));
  // The gap is exactly one run of messages (the damaged segment).
  int gaps = 0;
  for (size_t i = 1; i < nums.size(); ++i) gaps += nums[i] != nums[i - 1] + 1;
  EXPECT_EQ(gaps, 1);
}

TEST(SpoolTest, TheDiskBoundDropsTheOldestSegments) {
  testsupport::TempDir dir;
  auto s = OpenSpool(dir.path(), 64 << 10, 1s);
  ASSERT_TRUE(s.ok());
  uint64_t dropped = 0;
  for (const auto& m : Numbered(1, 300, 500)) ASSERT_TRUE((*s)->Push(m, &dropped).ok());
  EXPECT_GT(dropped, 0u);
  EXPECT_LE((*s)->bytes(), 64u << 10);
  EXPECT_EQ((*s)->size() + dropped, 300u);
  uint64_t more = 0;
  const auto got = Drain(**s, &more);
  EXPECT_EQ(more, 0u);
  EXPECT_THAT(got, SameMessages(Numbered(static_cast<int>(dropped) + 1, 300, 500)));

  // A message larger than a segment is refused and drops nothing.
  dropped = 0;
  EXPECT_FALSE((*s)->Push(Msg({"n"}, std::string(9000, 'x')), &dropped).ok());
  EXPECT_EQ(dropped, 0u);
}

}  // namespace
}  // namespace mq
