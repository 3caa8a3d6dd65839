// Connection callbacks of the MQTT transport against a broker of the test's
// own, stopped and started again: a failing callback is logged and the
// transport goes on (the process is not ended from the library's thread).
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <stdexcept>

#include "core/clock.h"
#include "logger/memory_sink.h"
#include "sdk/mq/mq.h"
#include "sdk/mq/mqtt.h"
#include "support/broker.h"
#include "support/wait.h"

namespace mq {
namespace {

using namespace std::chrono_literals;

// A private broker on a port of its own, so that stopping it disturbs no
// other test.

class FailingCallbacks final : public Callback {
 public:
  core::Status Connect(MQ&) override {
    ++connects;
    throw std::runtime_error("连接回调失败");
  }
  core::Status Lost(MQ&) override {
    ++losses;
    return core::Error("断开回调失败");
  }
  std::atomic<int> connects{0};
  std::atomic<int> losses{0};
};

TEST(MqttCallbackTest, FailingCallbacksAreLoggedAndTheTransportGoesOn) {
  auto sink = std::make_shared<logger::testing::MemorySink>();
  logger::SetDefault(logger::testing::MakeLogger(sink, true, {}, logger::InfoLevel));
  const auto logged = [&](const std::string& text) {
    for (const auto& r : sink->records()) {
      if (r.find(text) != std::string::npos) return true;
    }
    return false;
  };
  testsupport::TestBroker broker;
  ASSERT_TRUE(broker.Start());
  const int port = broker.port();
  MQTTConfig cfg;
  cfg.Host = "127.0.0.1";
  cfg.Port = port;
  core::ManualClock clock;  // the reconnecting thread's pauses pass when the test says so
  core::Result<Connection> conn = core::Error("not yet");
  ASSERT_TRUE(testsupport::Eventually(
      [&] {
        conn = NewMQTTClient(cfg, ReconnectConfig{}.Max, clock);
        return conn.ok();
      },
      60s))
      << conn.status().message();
  auto callbacks = std::make_shared<FailingCallbacks>();
  conn->mq->Callback(callbacks);

  broker.Stop();
  ASSERT_TRUE(testsupport::Eventually([&] { return logged("lost callback err, 断开回调失败"); }, 60s));
  EXPECT_EQ(callbacks->losses.load(), 1);

  ASSERT_TRUE(broker.Start());
  ASSERT_TRUE(testsupport::PassWaitsUntil(
      clock, [&] { return logged("connect callback err, 连接回调失败"); }, 60s));
  // Still alive and connected: the next message goes out.
  EXPECT_TRUE(testsupport::Eventually(
      [&] {
        return conn->mq->Publish(core::Context(), {"t", "after"}, "x").ok();
      },
      60s));
  EXPECT_GE(callbacks->connects.load(), 1);
  conn->close();
}

}  // namespace
}  // namespace mq
