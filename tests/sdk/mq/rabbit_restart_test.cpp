// The RabbitMQ transport across a broker restart, on a node of its own (the
// fixture's node keeps serving the other tests meanwhile).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include "core/clock.h"
#include "sdk/mq/buffered.h"
#include "sdk/mq/rabbit.h"
#include "support/process.h"
#include "support/wait.h"

namespace mq {
namespace {

using namespace std::chrono_literals;

constexpr auto kNodeStart = std::chrono::seconds(330);

int SparePort() {
  const int p = testsupport::RabbitPort();
  return p < 25500 ? p + 500 : p - 500;
}

// `route`, when given to a start, is the queue, exchange and binding key
// the node starts with.
testsupport::Exit Node(const std::string& what, const std::vector<std::string>& route = {}) {
  std::vector<std::string> argv = {testsupport::SourceDir() + "/scripts/rabbitmq.sh", what,
                                   testsupport::RabbitSpareDir()};
  if (what == "start") {
    argv.push_back(std::to_string(SparePort()));
    argv.push_back(testsupport::RabbitPassword());
    argv.insert(argv.end(), route.begin(), route.end());
  }
  return testsupport::Run(argv, {}, kNodeStart);
}

// Stops the node whatever the test's outcome.
struct NodeGuard {
  ~NodeGuard() { Node("stop"); }
};

// Counts connection events.
class Events final : public Callback {
 public:
  core::Status Connect(MQ&) override { return Bump(connects_); }
  core::Status Lost(MQ&) override { return Bump(losses_); }

  bool WaitConnects(int n, std::chrono::seconds limit) { return Wait(connects_, n, limit); }
  bool WaitLosses(int n, std::chrono::seconds limit) { return Wait(losses_, n, limit); }

 private:
  core::Status Bump(int& counter) {
    {
      std::lock_guard lk(mu_);
      ++counter;
    }
    cv_.notify_all();
    return core::Status::Ok();
  }
  bool Wait(const int& counter, int n, std::chrono::seconds limit) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, limit, [&] { return counter >= n; });
  }

  std::mutex mu_;
  std::condition_variable cv_;
  int connects_ = 0;
  int losses_ = 0;
};

struct Inbox {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> got;

  Handler handler() {
    return [this](const std::string&, const std::vector<std::string>&, std::string_view p) {
      std::lock_guard lk(mu);
      got.emplace_back(p);
      cv.notify_all();
    };
  }
  bool Has(const std::string& body, std::chrono::milliseconds limit) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, limit, [&] { return std::find(got.begin(), got.end(), body) != got.end(); });
  }
};

// Publishes `body` until the subscription has it (a message sent before the
// subscription is renewed has no queue to go to).
bool PublishUntilDelivered(MQ& mq, Inbox& inbox, const std::string& body, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    (void)mq.Publish(core::Context(), {"data", "p1", "t1", "d1"}, body);
    if (inbox.Has(body, 500ms)) return true;
  }
  return false;
}

TEST(RabbitRestartTest, PublishingFailsWhileTheBrokerIsDownAndResumesAfterItsRestart) {
  NodeGuard guard;
  auto started = Node("start");
  ASSERT_EQ(started.code, 0) << started.out << started.err;

  RabbitMQConfig cfg;
  cfg.Host = "127.0.0.1";
  cfg.Port = SparePort();
  cfg.Username = "admin";
  cfg.Password = testsupport::RabbitPassword();
  cfg.Exchange = "udp.restart";
  cfg.Queue = "udp.restart.q";
  core::ManualClock clock;  // the connection thread's pauses pass when the test says so
  auto c = NewRabbitClient(cfg, ReconnectConfig{}.Max, clock);
  ASSERT_TRUE(c.ok()) << c.status().message();
  auto events = std::make_shared<Events>();
  c->mq->Callback(events);
  Inbox inbox;
  ASSERT_TRUE(c->mq->Consume(core::Context(), {"data", "#"}, -1, inbox.handler()).ok());
  ASSERT_TRUE(PublishUntilDelivered(*c->mq, inbox, "before", 20s));

  auto stopped = Node("stop");
  ASSERT_EQ(stopped.code, 0) << stopped.out << stopped.err;
  ASSERT_TRUE(events->WaitLosses(1, 30s));
  // Nothing is reported as sent while there is no connection.
  const auto meanwhile = c->mq->Publish(core::Context(), {"data", "p1", "t1", "d1"}, "meanwhile");
  EXPECT_EQ(meanwhile.message(), "RabbitMQ 未连接");
  EXPECT_TRUE(IsUnavailable(meanwhile));

  started = Node("start");
  ASSERT_EQ(started.code, 0) << started.out << started.err;
  // The attempts go on, one per pause, until one finds the node; the
  // subscription and the exchange are declared again on the new node (whose
  // data was wiped).
  ASSERT_TRUE(testsupport::PassWaitsUntil(
      clock, [&] { return events->WaitConnects(1, 0s); }, 90s));
  EXPECT_TRUE(PublishUntilDelivered(*c->mq, inbox, "after", 30s));
  c->close();
}

// Numbers received, in arrival order.
struct Numbers {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<int64_t> got;

  Handler handler() {
    return [this](const std::string&, const std::vector<std::string>&, std::string_view p) {
      std::lock_guard lk(mu);
      got.push_back(std::stoll(std::string(p)));
      cv.notify_all();
    };
  }
  std::vector<int64_t> Got() {
    std::lock_guard lk(mu);
    return got;
  }
};

// Every number of 1..total received, each first seen after every smaller
// one; `repeats` counts the ones received again.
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

TEST(RabbitRestartTest, WithConfirmsABrokerKilledUnderLoadLosesNothing) {
  NodeGuard guard;
  // The queue is there from the node's first instant, before the subscriber
  // is back: what the broker confirms is kept for it.
  const std::vector<std::string> route = {"udp.kill.q", "udp.kill", "load.#"};
  auto started = Node("start", route);
  ASSERT_EQ(started.code, 0) << started.out << started.err;

  RabbitMQConfig cfg;
  cfg.Host = "127.0.0.1";
  cfg.Port = SparePort();
  cfg.Username = "admin";
  cfg.Password = testsupport::RabbitPassword();
  cfg.Exchange = "udp.kill";
  cfg.Queue = "udp.kill.q";
  auto reader = NewRabbitClient(cfg, 1s);
  ASSERT_TRUE(reader.ok()) << reader.status().message();
  Numbers inbox;
  ASSERT_TRUE(reader->mq->Consume(core::Context(), {"load", "#"}, -1, inbox.handler()).ok());

  cfg.Confirm = true;
  auto inner = NewRabbitClient(cfg, 1s);
  ASSERT_TRUE(inner.ok()) << inner.status().message();
  ASSERT_NE(inner->mq->Acks(), nullptr);
  auto buffered = BufferedMQ::Create(inner->mq, BufferConfig{});
  ASSERT_TRUE(buffered.ok());
  auto events = std::make_shared<Events>();
  (*buffered)->Callback(events);

  std::atomic<bool> stop{false};
  std::atomic<int64_t> published{0};
  std::atomic<int> failures{0};
  std::thread load([&] {
    while (!stop) {
      const int64_t n = published + 1;
      if (!(*buffered)->Publish(core::Context(), {"load", "seq"}, std::to_string(n)).ok()) ++failures;
      published = n;
      std::this_thread::sleep_for(2ms);  // about 500 a second
    }
  });
  const auto reach = [&](int64_t n) { return testsupport::Eventually([&] { return published >= n; }, 120s); };
  ASSERT_TRUE(reach(1000));
  const uint64_t unconfirmed = (*buffered)->Stats().unconfirmed;
  auto killed = Node("kill");
  ASSERT_EQ(killed.code, 0) << killed.out << killed.err;
  ASSERT_TRUE(events->WaitLosses(1, 60s));
  EXPECT_FALSE((*buffered)->connected());
  ASSERT_TRUE(reach(published + 250));  // half a second while down
  started = Node("start", route);
  ASSERT_EQ(started.code, 0) << started.out << started.err;
  ASSERT_TRUE(events->WaitConnects(1, 120s));
  ASSERT_TRUE(reach(published + 1000));
  stop = true;
  load.join();
  const int64_t total = published;
  EXPECT_EQ(failures, 0);
  ASSERT_TRUE((*buffered)->WaitDrained(60s)) << (*buffered)->Stats().pending;

  int64_t repeats = 0;
  ASSERT_TRUE(testsupport::Eventually([&] { return EachOnceInOrder(inbox.Got(), total, &repeats); }, 60s))
      << EachOnceInOrder(inbox.Got(), total, &repeats);
  const BufferStats s = (*buffered)->Stats();
  EXPECT_EQ(s.dropped, 0u);
  EXPECT_EQ(s.rejected, 0u);
  EXPECT_LE(static_cast<uint64_t>(repeats), s.resent);
  std::printf(
      "%lld published, %llu awaiting confirmation at the kill, %llu sent again, %lld received twice, "
      "0 lost\n",
      static_cast<long long>(total), static_cast<unsigned long long>(unconfirmed),
      static_cast<unsigned long long>(s.resent), static_cast<long long>(repeats));
  (*buffered)->Close(0ms);
  inner->close();
  reader->close();
}

}  // namespace
}  // namespace mq
