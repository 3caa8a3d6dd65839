// The RabbitMQ transport across a broker restart, on a node of its own (the
// fixture's node keeps serving the other tests meanwhile).
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "core/clock.h"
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

testsupport::Exit Node(const std::string& what) {
  std::vector<std::string> argv = {testsupport::SourceDir() + "/scripts/rabbitmq.sh", what,
                                   testsupport::RabbitSpareDir()};
  if (what == "start") {
    argv.push_back(std::to_string(SparePort()));
    argv.push_back(testsupport::RabbitPassword());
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

}  // namespace
}  // namespace mq
