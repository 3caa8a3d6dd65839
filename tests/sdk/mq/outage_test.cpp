// Broker outages with a real mosquitto of the test's own (its own port, so
// other tests are unaffected) that is stopped and started again while
// messages flow; every message is counted at a subscriber.
//
// The subscriber must be listening before the publisher is back, or messages
// flushed in between would reach nobody: after a restart the broker first
// admits only the subscriber's user, and the publisher's user once the
// subscriber has subscribed (password file reloaded on SIGHUP).
//
// With QoS 0 a message written in the instant the broker dies cannot be told
// from one that arrived, so each stop happens with nothing in flight: the
// load pauses, everything sent so far is seen at the subscriber, the broker
// stops, the publisher notices, and the load resumes for the whole outage.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "dm_emulator/emulator.h"
#include "sdk/mq/buffered.h"
#include "sdk/mq/mqtt.h"
#include "sdk/mq/spool.h"
#include "support/broker.h"
#include "support/process.h"

namespace mq {
namespace {

using namespace std::chrono_literals;
using Users = testsupport::TestBroker::Users;

const core::Context kCtx = core::Context();

using Broker = testsupport::TestBroker;
// A subscriber that falls behind during a flush gets everything.
const std::vector<std::string> kQueueAll = {"max_queued_messages 0", "max_queued_bytes 0"};
using testsupport::Eventually;

MQTTConfig Account(int port, const std::string& user, const std::string& password) {
  MQTTConfig c;
  c.Host = "127.0.0.1";
  c.Port = port;
  c.Username = user;
  c.Password = password;
  return c;
}

// Numbers carried by the messages one subscriber connection received, in arrival order.
class Counter {
 public:
  // Subscribes to `filter` as user reader; `number` reads a message's number.
  Counter(int port, std::vector<std::string> filter, std::function<int64_t(std::string_view)> number)
      : number_(std::move(number)) {
    auto c = NewMQTTClient(Account(port, "reader", "rpw"), 1s);
    EXPECT_TRUE(c.ok()) << c.status().message();
    if (!c.ok()) return;
    conn_ = *c;
    EXPECT_TRUE(conn_.mq
                    ->Consume(kCtx, filter, -1,
                              [this](const std::string&, const std::vector<std::string>&, std::string_view p) {
                                std::lock_guard lk(mu_);
                                got_.push_back(number_(p));
                                cv_.notify_all();
                              })
                    .ok());
  }
  ~Counter() {
    if (conn_.close) conn_.close();
  }
  bool WaitFor(size_t n, std::chrono::milliseconds bound = 60s) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, bound, [&] { return got_.size() >= n; });
  }
  std::vector<int64_t> got() {
    std::lock_guard lk(mu_);
    return got_;
  }

 private:
  std::function<int64_t(std::string_view)> number_;
  Connection conn_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<int64_t> got_;
};

// Connection events of the publishing side.
class Events final : public Callback {
 public:
  core::Status Connect(MQ&) override { return Note(&connects); }
  core::Status Lost(MQ&) override { return Note(&losts); }
  bool WaitFor(int* counter, int n) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, 30s, [&] { return *counter >= n; });
  }
  std::mutex mu;
  std::condition_variable cv;
  int connects = 0, losts = 0;

 private:
  core::Status Note(int* counter) {
    std::lock_guard lk(mu);
    ++*counter;
    cv.notify_all();
    return core::Status::Ok();
  }
};

// Publishes numbered messages (at about 2,000/s, or one every `pause`)
// until stopped; can be held.
class Load {
 public:
  explicit Load(MQ& mq, std::chrono::microseconds pause = 500us) : mq_(mq), pause_(pause), thread_([this] { Run(); }) {}
  ~Load() { Stop(); }
  void Hold(bool on) {
    std::lock_guard lk(mu_);
    held_ = on;
    holding_ = false;
    cv_.notify_all();
  }
  // Waits until the publishing thread stands still; returns what it published.
  int64_t HoldAndWait() {
    std::unique_lock lk(mu_);
    held_ = true;
    cv_.wait(lk, [&] { return holding_; });
    return published_;
  }
  bool WaitPublished(int64_t n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 60s, [&] { return published_ >= n; });
  }
  int64_t Stop() {
    {
      std::lock_guard lk(mu_);
      stop_ = true;
      held_ = false;
      cv_.notify_all();
    }
    if (thread_.joinable()) thread_.join();
    return published_;
  }
  int failures() const { return failures_; }
  int64_t published() {
    std::lock_guard lk(mu_);
    return published_;
  }

 private:
  void Run() {
    for (;;) {
      {
        std::unique_lock lk(mu_);
        if (held_) {
          holding_ = true;
          cv_.notify_all();
          cv_.wait(lk, [&] { return !held_ || stop_; });
        }
        if (stop_) return;
      }
      const int64_t n = published_ + 1;
      if (!mq_.Publish(kCtx, {"load", "seq"}, std::to_string(n)).ok()) ++failures_;
      {
        std::lock_guard lk(mu_);
        published_ = n;
        cv_.notify_all();
      }
      std::this_thread::sleep_for(pause_);
    }
  }

  MQ& mq_;
  const std::chrono::microseconds pause_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false, holding_ = false, stop_ = false;
  int64_t published_ = 0;
  std::atomic<int> failures_{0};
  std::thread thread_;
};

int64_t Number(std::string_view p) { return std::stoll(std::string(p)); }

TEST(OutageTest, NothingPublishedWhileTheBrokerIsDownIsLost) {
  Broker broker(kQueueAll);
  const Users both = {{"driver", "dpw"}, {"reader", "rpw"}};
  ASSERT_TRUE(broker.Start(both));
  auto inner = NewMQTTClient(Account(broker.port(), "driver", "dpw"), 1s);
  ASSERT_TRUE(inner.ok()) << inner.status().message();
  auto buffered = BufferedMQ::Create(inner->mq, BufferConfig{});
  ASSERT_TRUE(buffered.ok());
  auto events = std::make_shared<Events>();
  (*buffered)->Callback(events);

  std::vector<std::unique_ptr<Counter>> counters;
  counters.push_back(std::make_unique<Counter>(broker.port(), std::vector<std::string>{"load", "#"}, Number));
  Load load(**buffered);
  ASSERT_TRUE(load.WaitPublished(1000));

  // What the subscriber connections before the current one received.
  const auto earlier = [&] {
    int64_t n = 0;
    for (size_t j = 0; j + 1 < counters.size(); ++j) n += static_cast<int64_t>(counters[j]->got().size());
    return n;
  };
  constexpr int kOutages = 3;
  int64_t during = 0;
  for (int k = 1; k <= kOutages; ++k) {
    // Nothing in flight: everything published so far has arrived.
    const int64_t before = load.HoldAndWait();
    ASSERT_TRUE(counters.back()->WaitFor(static_cast<size_t>(before - earlier())));
    broker.Stop();
    ASSERT_TRUE(events->WaitFor(&events->losts, k));
    load.Hold(false);
    ASSERT_TRUE(load.WaitPublished(before + 1000));  // at least half a second of traffic while down

    ASSERT_TRUE(broker.Start({{"reader", "rpw"}}));
    counters.push_back(std::make_unique<Counter>(broker.port(), std::vector<std::string>{"load", "#"}, Number));
    const int64_t atReturn = load.published();
    during += atReturn - before;
    ASSERT_TRUE(broker.Allow(both));
    ASSERT_TRUE(events->WaitFor(&events->connects, k));
    const auto back = std::chrono::steady_clock::now();
    ASSERT_TRUE((*buffered)->WaitDrained(60s));
    std::printf(
        "outage %d: %lld published while down, backlog drained %lld ms after the reconnection\n", k,
        static_cast<long long>(atReturn - before),
        static_cast<long long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - back).count()));
  }
  ASSERT_TRUE(load.WaitPublished(load.published() + 1000));  // and traffic after the last one
  const int64_t total = load.Stop();
  EXPECT_EQ(load.failures(), 0);
  ASSERT_TRUE((*buffered)->WaitDrained(60s));

  // Every message arrived once, in the order published.
  ASSERT_TRUE(counters.back()->WaitFor(static_cast<size_t>(total - earlier())))
      << counters.back()->got().size() << " of " << total - earlier();
  std::vector<int64_t> all;
  for (auto& c : counters) {
    const auto got = c->got();
    all.insert(all.end(), got.begin(), got.end());
  }
  ASSERT_EQ(static_cast<int64_t>(all.size()), total);
  for (int64_t i = 0; i < total; ++i) ASSERT_EQ(all[static_cast<size_t>(i)], i + 1) << "at " << i;
  const BufferStats s = (*buffered)->Stats();
  EXPECT_EQ(s.dropped, 0u);
  EXPECT_GE(s.buffered, static_cast<uint64_t>(during));
  EXPECT_EQ(s.flushed, s.buffered);
  std::printf("%lld published, %lld while the broker was down, %llu kept and flushed, 0 lost\n",
              static_cast<long long>(total), static_cast<long long>(during),
              static_cast<unsigned long long>(s.flushed));
  (*buffered)->Close(0ms);
  inner->close();
  counters.clear();
}

// ---- QoS 1: what the broker acknowledged is all that leaves the buffer ----

MQTTConfig Qos1(MQTTConfig c) {
  c.QoS = 1;
  return c;
}

// The numbers received by every subscriber connection, in arrival order.
std::vector<int64_t> AllReceived(const std::vector<std::unique_ptr<Counter>>& counters) {
  std::vector<int64_t> all;
  for (const auto& c : counters) {
    const auto got = c->got();
    all.insert(all.end(), got.begin(), got.end());
  }
  return all;
}

// Every number from 1 to `total` arrived, each first seen after all smaller
// ones; the repeats are returned.
testing::AssertionResult EachOnceInOrder(const std::vector<int64_t>& all, int64_t total, int64_t* repeats) {
  std::vector<bool> seen(static_cast<size_t>(total) + 1, false);
  int64_t next = 1;
  *repeats = 0;
  for (const int64_t n : all) {
    if (n < 1 || n > total) return testing::AssertionFailure() << "a number never published: " << n;
    if (seen[static_cast<size_t>(n)]) {
      ++*repeats;
      continue;
    }
    if (n != next) return testing::AssertionFailure() << "first seen " << n << " while " << next << " was missing";
    seen[static_cast<size_t>(n)] = true;
    ++next;
  }
  if (next != total + 1) return testing::AssertionFailure() << "missing from " << next << " of " << total;
  return testing::AssertionSuccess();
}

TEST(Qos1Test, AQosOtherThanZeroOrOneIsRefusedNamingTheKey) {
  MQTTConfig c = Account(1, "driver", "dpw");
  c.QoS = 2;
  EXPECT_EQ(NewMQTTClient(c).status().message(), "'mq.mqtt.qos' should be 0 or 1: 2 is neither");
}

TEST(Qos1Test, AWindowOfUnacknowledgedMessagesCarriesABurstInOrder) {
  Broker broker(kQueueAll);
  ASSERT_TRUE(broker.Start({{"driver", "dpw"}, {"reader", "rpw"}}));
  auto inner = NewMQTTClient(Qos1(Account(broker.port(), "driver", "dpw")), 1s);
  ASSERT_TRUE(inner.ok()) << inner.status().message();
  ASSERT_NE(inner->mq->Acks(), nullptr);
  auto buffered = BufferedMQ::Create(inner->mq, BufferConfig{});
  ASSERT_TRUE(buffered.ok());
  Counter counter(broker.port(), {"burst", "#"}, Number);

  constexpr int64_t kTotal = 20000;
  for (int64_t n = 1; n <= kTotal; ++n) ASSERT_TRUE((*buffered)->Publish(kCtx, {"burst", "x"}, std::to_string(n)).ok());
  ASSERT_TRUE((*buffered)->WaitDrained(60s)) << (*buffered)->Stats().pending;
  ASSERT_TRUE(counter.WaitFor(kTotal)) << counter.got().size();
  int64_t repeats = 0;
  EXPECT_TRUE(EachOnceInOrder(counter.got(), kTotal, &repeats));
  EXPECT_EQ(repeats, 0);
  const BufferStats s = (*buffered)->Stats();
  EXPECT_EQ(s.direct + s.flushed, static_cast<uint64_t>(kTotal));  // each one acknowledged
  EXPECT_EQ(s.resent, 0u);
  EXPECT_EQ(s.unconfirmed, 0u);
  EXPECT_GT(s.buffered, 0u) << "the window never filled: the burst did not test it";
  (*buffered)->Close(0ms);
  inner->close();
}

TEST(Qos1Test, ABrokerKilledUnderLoadLosesNothing) {
  const struct {
    const char* name;
    bool spool;
  } cases[] = {{"memory", false}, {"spool", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Broker broker(kQueueAll);
    const Users both = {{"driver", "dpw"}, {"reader", "rpw"}};
    ASSERT_TRUE(broker.Start(both));
    auto inner = NewMQTTClient(Qos1(Account(broker.port(), "driver", "dpw")), 1s);
    ASSERT_TRUE(inner.ok()) << inner.status().message();
    testsupport::TempDir dir;
    BufferConfig cfg;
    if (c.spool) cfg.Dir = dir.path() + "/spool";
    auto buffered = BufferedMQ::Create(inner->mq, cfg);
    ASSERT_TRUE(buffered.ok());
    auto events = std::make_shared<Events>();
    (*buffered)->Callback(events);

    std::vector<std::unique_ptr<Counter>> counters;
    counters.push_back(std::make_unique<Counter>(broker.port(), std::vector<std::string>{"load", "#"}, Number));
    Load load(**buffered, 2ms);  // about 500 a second
    ASSERT_TRUE(load.WaitPublished(500));
    constexpr int kKills = 3;
    uint64_t unconfirmed_at_kill = 0;
    for (int k = 1; k <= kKills; ++k) {
      // Killed with messages on their way: nothing waits for a quiet moment.
      unconfirmed_at_kill += (*buffered)->Stats().unconfirmed;
      broker.Kill();
      ASSERT_TRUE(events->WaitFor(&events->losts, k));
      ASSERT_TRUE(load.WaitPublished(load.published() + 250));  // half a second while down
      ASSERT_TRUE(broker.Start({{"reader", "rpw"}}));
      counters.push_back(std::make_unique<Counter>(broker.port(), std::vector<std::string>{"load", "#"}, Number));
      ASSERT_TRUE(broker.Allow(both));
      ASSERT_TRUE(events->WaitFor(&events->connects, k));
      ASSERT_TRUE(load.WaitPublished(load.published() + 500));
    }
    const int64_t total = load.Stop();
    EXPECT_EQ(load.failures(), 0);
    ASSERT_TRUE((*buffered)->WaitDrained(60s));
    // Everything is acknowledged by now; the subscribers' deliveries may
    // still be on their way.
    int64_t repeats = 0;
    ASSERT_TRUE(Eventually([&] { return EachOnceInOrder(AllReceived(counters), total, &repeats); }, 30s))
        << EachOnceInOrder(AllReceived(counters), total, &repeats);
    const BufferStats s = (*buffered)->Stats();
    EXPECT_EQ(s.dropped, 0u);
    EXPECT_EQ(s.rejected, 0u);
    // A message is received twice only when it was sent again.
    EXPECT_LE(static_cast<uint64_t>(repeats), s.resent);
    std::printf(
        "%s: %lld published, %d kills, %llu awaiting acknowledgement at the kills, %llu sent again, "
        "%lld received twice, 0 lost\n",
        c.name, static_cast<long long>(total), kKills, static_cast<unsigned long long>(unconfirmed_at_kill),
        static_cast<unsigned long long>(s.resent), static_cast<long long>(repeats));
    (*buffered)->Close(0ms);
    inner->close();
    counters.clear();
  }
}

// ---- the binary: a driver killed during an outage with the spool on ----

void SendDatagram(int port, uint32_t n) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(static_cast<uint16_t>(port));
  const uint32_t be = htonl(n);
  ::sendto(fd, &be, sizeof be, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  ::close(fd);
}

int64_t PointNumber(std::string_view body) { return nlohmann::json::parse(body)["fields"]["n"].get<int64_t>(); }

TEST(OutageTest, TheSpoolSurvivesAKilledDriver) {
  Broker broker(kQueueAll);
  const Users both = {{"driver", "dpw"}, {"reader", "rpw"}};
  ASSERT_TRUE(broker.Start(both));
  auto emu = dm::Emulator::Start("127.0.0.1:0");
  ASSERT_TRUE(emu.ok());
  const int udp = testsupport::FreeUdpPort();
  testsupport::TempDir dir;
  const std::string spool = dir.path() + "/spool";
  dir.Write("config.yaml",
            "serviceId: s1\nproject: p1\ndriver: {id: d1, name: n1}\n"
            "server: {port: " +
                std::to_string(udp) +
                "}\n"
                "mq:\n  mqtt: {host: 127.0.0.1, port: " +
                std::to_string(broker.port()) +
                ", username: driver, password: dpw}\n"
                "  buffer: {dir: " +
                spool +
                "}\n"
                "  reconnect: {max: 1s}\n"
                "driverGrpc: {host: 127.0.0.1, port: " +
                std::to_string((*emu)->port()) + ", waitTime: 200ms}\n");
  const std::map<std::string, std::optional<std::string>> env = {
      {"CONFIG_PORT", std::nullopt}, {"MQ.MQTT.PASSWORD", std::nullopt}, {"MQ.BUFFER.DIR", std::nullopt}};
  const std::vector<std::string> argv = {testsupport::DriverBinary(), "--config", dir.path()};

  auto first = std::make_unique<testsupport::Process>(argv, env);
  ASSERT_TRUE((*emu)->WaitStreams(7, 20s)) << first->Output();
  const nlohmann::json instance = {
      {"device",
       {{"settings",
         {{"parseHandler", "function handler(c, d) { return [{id: 'A1', values: {n: d.readUInt32BE(0)}}]; }"}}}}},
      {"tables",
       {{{"id", "t1"},
         {"device", {{"tags", {{{"id", "n"}}}}}},
         {"devices", {{{"id", "dev-1"}, {"device", {{"settings", {{"customID", "A1"}}}}}}}}}}}};
  auto start = (*emu)->StartDriver(instance.dump());
  ASSERT_TRUE(start.ok());
  ASSERT_EQ((*emu)->WaitReply(*start, 10s).value_or(""), R"({"code":200,"error":"","result":null})") << first->Output();

  const std::vector<std::string> topic = {"data", "p1", "t1", "dev-1"};
  auto before = std::make_unique<Counter>(broker.port(), topic, PointNumber);
  for (uint32_t n = 1; n <= 100; ++n) SendDatagram(udp, n);
  ASSERT_TRUE(before->WaitFor(100)) << first->Output();

  broker.Stop();
  ASSERT_TRUE(first->WaitForOutput("MQTT Lost错误", 20s)) << first->Output();
  // 300 datagrams in batches small enough for the socket's receive buffer on
  // a busy machine; each batch is in the spool before the next is sent.
  for (uint32_t n = 101; n <= 400; n += 20) {
    for (uint32_t i = n; i < n + 20; ++i) SendDatagram(udp, i);
    const size_t want = n + 19 - 100;
    ASSERT_TRUE(Eventually(
        [&] {
          auto s = ReadSpool(spool);
          return s.ok() && s->size() == want;
        },
        30s))
        << ReadSpool(spool)->size() << " of " << want << "\n"
        << first->Output();
  }
  // All 300 taken over by the spool; the driver is killed.
  first->Signal(SIGKILL);
  EXPECT_EQ(first->Wait().signal, SIGKILL);

  ASSERT_TRUE(broker.Start(both));
  Counter after(broker.port(), topic, PointNumber);
  testsupport::Process second(argv, env);
  ASSERT_TRUE(after.WaitFor(300)) << after.got().size() << "\n" << second.Output();
  std::vector<int64_t> want;
  for (int64_t n = 101; n <= 400; ++n) want.push_back(n);
  EXPECT_EQ(after.got(), want);
  EXPECT_TRUE(second.WaitForOutput("消息暂存: 上次运行留下 300 条消息待发送", 5s)) << second.Output();
  EXPECT_TRUE(Eventually(
      [&] {
        auto s = ReadSpool(spool);
        return s.ok() && s->empty();
      },
      10s));
  second.Signal(SIGTERM);
  EXPECT_EQ(second.Wait().code, 0) << second.Output();
  (*emu)->Stop();
}

}  // namespace
}  // namespace mq
