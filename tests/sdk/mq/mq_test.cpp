#include "sdk/mq/mq.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "core/clock.h"
#include "sdk/mq/factory.h"
#include "sdk/mq/mqtt.h"
#include "support/gate.h"
#include "support/process.h"
#include "support/relay.h"

namespace mq {
namespace {

MQTTConfig TestBroker() {
  MQTTConfig c;
  c.Host = "127.0.0.1";
  c.Port = testsupport::MqttPort();
  c.Username = "admin";
  c.Password = testsupport::MqttPassword();
  return c;
}

// Collects deliveries for the test thread.
struct Inbox {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::pair<std::vector<std::string>, std::string>> got;

  Handler handler() {
    return [this](const std::string&, const std::vector<std::string>& parts, std::string_view p) {
      std::lock_guard lk(mu);
      got.emplace_back(parts, std::string(p));
      cv.notify_all();
    };
  }
  bool WaitFor(size_t n) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, std::chrono::seconds(10), [&] { return got.size() >= n; });
  }
};

TEST(TopicTest, JoinAndSplit) {
  EXPECT_EQ(JoinTopic({"data", "p1", "t1", "d1"}, "/"), "data/p1/t1/d1");
  EXPECT_EQ(JoinTopic({"data", "a/b"}, "/"), "data/a/b");  // nothing is escaped
  const struct {
    int n;
    std::vector<std::string> want;
  } cases[] = {
      {2, {"data", "p1/t1/d1"}}, {-1, {"data", "p1", "t1", "d1"}}, {0, {}},
      {1, {"data/p1/t1/d1"}},    {9, {"data", "p1", "t1", "d1"}},
  };
  for (const auto& c : cases) EXPECT_EQ(SplitTopic("data/p1/t1/d1", "/", c.n), c.want) << c.n;
}

TEST(TopicTest, FilterMatching) {
  EXPECT_TRUE(TopicMatches("data/+/t1/#", "data/p1/t1/d1"));
  EXPECT_TRUE(TopicMatches("data/#", "data"));
  EXPECT_FALSE(TopicMatches("data/+", "data/p1/t1"));
  EXPECT_FALSE(TopicMatches("#", "$SYS/x"));
  EXPECT_TRUE(TopicMatches("a/b", "a/b"));
  EXPECT_FALSE(TopicMatches("a/b", "a/b/c"));
}

TEST(MqttTest, SelectionByTypeInAnyCase) {
  for (const char* type : {"mqtt", "MQTT", "MqTt"}) {
    Config cfg;
    cfg.Type = type;
    cfg.MQTT = TestBroker();
    auto c = NewMQ(cfg);
    ASSERT_TRUE(c.ok()) << type << ": " << c.status().message();
    c->close();
  }
  Config cfg;
  cfg.Type = "amqp";
  EXPECT_EQ(NewMQ(cfg).status().message(), "未知mq类型");
}

TEST(MqttTest, PublishAndConsumeThroughTheBroker) {
  auto c = NewMQTTClient(TestBroker());
  ASSERT_TRUE(c.ok()) << c.status().message();
  const auto ctx = core::Context();
  Inbox all, split2, none;
  ASSERT_TRUE(c->mq->Consume(ctx, {"data", "+", "t1", "#"}, -1, all.handler()).ok());
  ASSERT_TRUE(c->mq->Consume(ctx, {"data", "p1", "t1", "d1"}, 2, split2.handler()).ok());
  ASSERT_TRUE(c->mq->Consume(ctx, {"data", "p1", "t1", "d2"}, 0, none.handler()).ok());

  const std::string body = "{\"v\":\"中文\"}";
  ASSERT_TRUE(c->mq->Publish(ctx, {"data", "p1", "t1", "d1"}, body).ok());
  ASSERT_TRUE(c->mq->Publish(ctx, {"data", "p1", "t1", "d2"}, "x").ok());
  ASSERT_TRUE(all.WaitFor(2));
  ASSERT_TRUE(split2.WaitFor(1));
  ASSERT_TRUE(none.WaitFor(1));
  EXPECT_EQ(split2.got[0].first, (std::vector<std::string>{"data", "p1/t1/d1"}));
  EXPECT_EQ(split2.got[0].second, body);
  EXPECT_EQ(none.got[0].first, std::vector<std::string>{});
  std::sort(all.got.begin(), all.got.end());
  EXPECT_EQ(all.got[0].first, (std::vector<std::string>{"data", "p1", "t1", "d1"}));

  // After unsubscribing, nothing more arrives for that filter.
  ASSERT_TRUE(c->mq->UnSubscription(ctx, {"data", "p1", "t1", "d2"}).ok());
  ASSERT_TRUE(c->mq->Publish(ctx, {"data", "p1", "t1", "d2"}, "y").ok());
  ASSERT_TRUE(c->mq->Publish(ctx, {"data", "p1", "t1", "d1"}, "z").ok());
  ASSERT_TRUE(split2.WaitFor(2));
  ASSERT_TRUE(all.WaitFor(4));
  {
    std::lock_guard lk(none.mu);
    EXPECT_EQ(none.got.size(), 1u);
  }
  c->close();
}

// The library calls a handler without holding anything its disconnect waits
// for: closing must still wait until a handler under way has returned, or
// the handler would run on (and the library call back into) a transport
// that is gone.
TEST(MqttTest, ClosingWaitsForAHandlerUnderWay) {
  auto sub = NewMQTTClient(TestBroker());
  ASSERT_TRUE(sub.ok()) << sub.status().message();
  auto pub = NewMQTTClient(TestBroker());
  ASSERT_TRUE(pub.ok()) << pub.status().message();
  const auto ctx = core::Context();
  testsupport::Gate gate;
  std::atomic<bool> finished{false};
  ASSERT_TRUE(sub->mq
                  ->Consume(ctx, {"close", "gate"}, -1,
                            [&](const std::string&, const std::vector<std::string>&, std::string_view) {
                              if (gate.Wait()) finished = true;
                            })
                  .ok());
  ASSERT_TRUE(pub->mq->Publish(ctx, {"close", "gate"}, "x").ok());
  ASSERT_TRUE(gate.AwaitWaiting(1));

  std::promise<bool> closed;  // whether the handler had finished when close returned
  auto done = closed.get_future();
  std::thread closer([&] {
    sub->close();
    closed.set_value(finished.load());
  });
  // Close returns at once if it does not wait; otherwise the handler is let go.
  if (done.wait_for(std::chrono::milliseconds(200)) != std::future_status::ready) gate.Open();
  closer.join();
  EXPECT_TRUE(done.get()) << "close returned while the handler was still running";
  gate.Open();
  pub->close();
}

TEST(MqttTest, BurstBeyondTheLibraryDefaultWindowIsAccepted) {
  auto c = NewMQTTClient(TestBroker());
  ASSERT_TRUE(c.ok()) << c.status().message();
  for (int i = 0; i < 500; ++i) {
    ASSERT_TRUE(c->mq->Publish(core::Context(), {"burst"}, "0123456789").ok()) << i;
  }
  c->close();
}

TEST(MqttTest, FailuresAreTheClientErrors) {
  MQTTConfig bad = TestBroker();
  bad.Password = "wrong";
  auto c = NewMQTTClient(bad);
  ASSERT_FALSE(c.ok());
  EXPECT_NE(c.status().message().find("refused the connection (return code 5, not authorised)"), std::string::npos)
      << c.status().message();

  auto ok = NewMQTTClient(TestBroker());
  ASSERT_TRUE(ok.ok());
  ok->close();
  const auto st = ok->mq->Publish(core::Context(), {"a"}, "x");
  EXPECT_FALSE(st.ok());  // closed: the client's not-connected error
  EXPECT_NE(st.message().find("MQTT error"), std::string::npos) << st.message();
}

// Records the connection events the transport reports.
class Events final : public mq::Callback {
 public:
  core::Status Connect(MQ&) override { return Note(&connects); }
  core::Status Lost(MQ&) override { return Note(&losts); }
  bool WaitFor(int* counter, int n, std::chrono::milliseconds bound = std::chrono::seconds(20)) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, bound, [&] { return *counter >= n; });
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

// A broker of its own that goes away and comes back on the same port.
TEST(MqttTest, LostConnectionIsReestablished) {
  testsupport::TempDir dir;
  const int port = testsupport::FreeTcpPort();
  const std::string script = testsupport::SourceDir() + "/scripts/mosquitto.sh";
  const auto broker = [&](const std::string& cmd) {
    std::vector<std::string> argv = {"/bin/bash", script, cmd, dir.path()};
    if (cmd == "start") {
      argv.push_back(std::to_string(port));
      argv.push_back("pw");
    }
    return testsupport::Run(argv, {}).code;
  };
  ASSERT_EQ(broker("start"), 0);
  MQTTConfig cfg = TestBroker();
  cfg.Port = port;
  cfg.Password = "pw";
  core::ManualClock clock;  // the reconnecting thread pauses until the test moves it
  auto c = NewMQTTClient(cfg, ReconnectConfig{}.Max, clock);
  ASSERT_TRUE(c.ok()) << c.status().message();
  auto events = std::make_shared<Events>();
  c->mq->Callback(events);

  ASSERT_EQ(broker("stop"), 0);
  ASSERT_TRUE(events->WaitFor(&events->losts, 1));
  ASSERT_TRUE(clock.AwaitWaits(1));  // the pause before the first attempt
  // While reconnecting a publish fails, marked as the failure of an unreachable broker.
  const auto down = c->mq->Publish(core::Context(), {"while", "down"}, "x");
  EXPECT_FALSE(down.ok());
  EXPECT_TRUE(IsUnavailable(down)) << down.message();
  EXPECT_NE(down.message().find("MQTT error"), std::string::npos) << down.message();

  ASSERT_EQ(broker("start"), 0);
  // No attempt was made while the broker was down: the first one, after
  // the pause, finds it back.
  clock.Advance(clock.LatestWaitLength());
  ASSERT_TRUE(events->WaitFor(&events->connects, 1));
  Inbox inbox;
  ASSERT_TRUE(c->mq->Consume(core::Context(), {"back"}, -1, inbox.handler()).ok());
  ASSERT_TRUE(c->mq->Publish(core::Context(), {"back"}, "y").ok());
  ASSERT_TRUE(inbox.WaitFor(1));
  c->close();
  const auto closed = c->mq->Publish(core::Context(), {"back"}, "z");
  EXPECT_FALSE(closed.ok());
  EXPECT_FALSE(IsUnavailable(closed));  // closed for good: nothing to wait for
  broker("stop");
}

// A broker that stops reading but keeps the connection open: once the
// socket's buffers are full a publish cannot get through, and after 30 s on
// the watch clock it fails with the timeout text, the connection counts as
// lost, and it is dialled again when the broker reads once more. The
// messages handed over before the stall are not lost with it.
TEST(MqttTest, PublishStuckOnAStalledBrokerBreaksTheConnection) {
  using namespace std::chrono_literals;
  testsupport::TempDir dir;
  const int port = testsupport::FreeTcpPort();
  const std::string script = testsupport::SourceDir() + "/scripts/mosquitto.sh";
  ASSERT_EQ(testsupport::Run({"/bin/bash", script, "start", dir.path(), std::to_string(port), "pw"}, {}).code, 0);
  std::ifstream pidFile(dir.path() + "/mosquitto.pid");
  pid_t broker = 0;
  ASSERT_TRUE(pidFile >> broker);
  MQTTConfig cfg = TestBroker();
  cfg.Port = port;
  cfg.Password = "pw";
  core::ManualClock reconnectClock, watchClock;
  auto c = NewMQTTClient(cfg, ReconnectConfig{}.Max, reconnectClock, watchClock);
  ASSERT_TRUE(c.ok()) << c.status().message();
  auto events = std::make_shared<Events>();
  c->mq->Callback(events);

  auto sub = NewMQTTClient(cfg);  // subscribed before the stall
  ASSERT_TRUE(sub.ok()) << sub.status().message();
  Inbox early;
  ASSERT_TRUE(sub->mq->Consume(core::Context(), {"stall"}, -1, early.handler()).ok());
  std::atomic<int> okCount{0};
  ASSERT_EQ(::kill(broker, SIGSTOP), 0);
  std::promise<core::Status> failure;
  std::thread publisher([&] {
    const std::string payload(64 * 1024, 'x');
    for (;;) {
      auto st = c->mq->Publish(core::Context(), {"stall"}, payload);
      if (!st.ok()) return failure.set_value(st);
      ++okCount;
    }
  });
  // Whatever the outcome, the broker runs again and the publisher ends.
  struct Release {
    std::function<void()> run;
    ~Release() { run(); }
  } release{[&] {
    ::kill(broker, SIGCONT);
    if (publisher.joinable()) {
      c->close();
      publisher.join();
    }
    testsupport::Run({"/bin/bash", script, "stop", dir.path()}, {});
  }};
  // Time passes on the watch clock until the publish stuck in the full
  // buffers gives up; before that, the publishes that get through restart
  // the 30 s. Nothing moves once the lost callback has run, so the redial
  // cannot begin while the broker is stopped.
  auto failed = failure.get_future();
  const auto limit = std::chrono::steady_clock::now() + 60s;
  while (failed.wait_for(20ms) != std::future_status::ready && std::chrono::steady_clock::now() < limit) {
    std::lock_guard lk(events->mu);
    if (events->losts == 0) watchClock.Advance(5s);
  }
  ASSERT_EQ(failed.wait_for(10s), std::future_status::ready);
  publisher.join();
  const core::Status st = failed.get();
  EXPECT_EQ(st.message(), "publish was broken by timeout");
  EXPECT_TRUE(IsUnavailable(st));
  ASSERT_TRUE(events->WaitFor(&events->losts, 1));

  ASSERT_EQ(::kill(broker, SIGCONT), 0);
  const auto back = std::chrono::steady_clock::now() + 60s;
  while (!events->WaitFor(&events->connects, 1, 50ms) && std::chrono::steady_clock::now() < back) {
    reconnectClock.Advance(1s);
  }
  ASSERT_TRUE(events->WaitFor(&events->connects, 1));
  // The old connection was closed, not reset: what was handed to it before
  // the stall reaches the broker once it reads again.
  EXPECT_TRUE(early.WaitFor(static_cast<size_t>(okCount.load())));
  {
    std::lock_guard lk(early.mu);
    EXPECT_EQ(early.got.size(), static_cast<size_t>(okCount.load()));
  }
  sub->close();
  Inbox inbox;
  ASSERT_TRUE(c->mq->Consume(core::Context(), {"after", "stall"}, -1, inbox.handler()).ok());
  ASSERT_TRUE(c->mq->Publish(core::Context(), {"after", "stall"}, "y").ok());
  EXPECT_TRUE(inbox.WaitFor(1));
  c->close();
}

// The pauses between attempts to reach a lost broker: 0.5 s doubling up to
// the configured cap, each shortened by less than half at random; after a
// reconnection they start over. The broker stays up; a relay in front of
// it takes it away and gives it back.
TEST(MqttTest, ReconnectPausesGrowToTheCapAndStartOverAfterAReconnection) {
  using namespace std::chrono_literals;
  testsupport::TcpRelay relay(testsupport::MqttPort());
  ASSERT_NE(relay.port(), 0);
  MQTTConfig cfg = TestBroker();
  cfg.Port = relay.port();
  core::ManualClock clock;
  auto c = NewMQTTClient(cfg, 3s, clock);
  ASSERT_TRUE(c.ok()) << c.status().message();
  auto events = std::make_shared<Events>();
  c->mq->Callback(events);

  // Passes pauses, given by the longest each may be; the attempt after the
  // last one finds the broker back.
  uint64_t waits = 0;
  const auto expectPauses = [&](const std::vector<core::Duration>& ceilings) {
    for (size_t i = 0; i < ceilings.size(); ++i) {
      SCOPED_TRACE(i);
      ASSERT_TRUE(clock.AwaitWaits(++waits));
      const core::Duration pause = clock.LatestWaitLength();
      EXPECT_LE(pause, ceilings[i]);
      EXPECT_GE(pause, ceilings[i] / 2);
      if (i + 1 == ceilings.size()) relay.Restore();
      clock.Advance(pause);
    }
  };

  relay.Cut();
  ASSERT_TRUE(events->WaitFor(&events->losts, 1));
  expectPauses({500ms, 1s, 2s, 3s, 3s});
  ASSERT_TRUE(events->WaitFor(&events->connects, 1));
  EXPECT_EQ(clock.WaitsBegun(), waits) << "no pause after the reconnection";

  relay.Cut();
  ASSERT_TRUE(events->WaitFor(&events->losts, 2));
  expectPauses({500ms});
  ASSERT_TRUE(events->WaitFor(&events->connects, 2));
  Inbox inbox;
  ASSERT_TRUE(c->mq->Consume(core::Context(), {"relay", "back"}, -1, inbox.handler()).ok());
  ASSERT_TRUE(c->mq->Publish(core::Context(), {"relay", "back"}, "y").ok());
  EXPECT_TRUE(inbox.WaitFor(1));
  c->close();
}

}  // namespace
}  // namespace mq
