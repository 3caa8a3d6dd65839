// A broker's refusal in words that say what to fix, and repeated failures
// logged without flooding the log.
#include "sdk/mq/refusal.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "logger/memory_sink.h"
#include "sdk/mq/mqtt.h"
#include "support/broker.h"
#include "support/wait.h"

namespace mq {
namespace {

using namespace std::chrono_literals;

// MqttConnectText chooses its wording by return code. Codes 1 to 5 are the refusals a broker can
// send, each with its own advice, while a negative code is a failure of the client library and
// keeps the plain numbered form.
TEST(RefusalTextTest, MqttRefusalsNameWhatWasRefusedAndWhatToCheck) {
  const struct {
    int rc;
    std::string what;
    std::string fix;
  } cases[] = {
      {1, "return code 1, unacceptable protocol version", "MQTT 3.1.1"},
      {2, "return code 2, identifier rejected", "empty client identifier"},
      {3, "return code 3, server unavailable", "keeps trying"},
      {4, "return code 4, bad user name or password", "check mq.mqtt.username and mq.mqtt.password"},
      {5, "return code 5, not authorised", "check mq.mqtt.username and mq.mqtt.password"},
  };
  for (const auto& c : cases) {
    const std::string text = MqttConnectText(c.rc, "library text", "tcp://10.0.0.1:1883");
    // Searching backwards from position 0 can match only at the very start, so this demands the
    // whole prefix up to the colon. The advice checked next may stand anywhere in the text.
    EXPECT_EQ(text.rfind("the MQTT broker tcp://10.0.0.1:1883 refused the connection (" + c.what + "): ", 0), 0u)
        << text;
    EXPECT_NE(text.find(c.fix), std::string::npos) << text;
  }
  // The client's own failures keep the library's text.
  EXPECT_EQ(MqttConnectText(-1, "Failure", "tcp://h:1"), "MQTT error [-1]: Failure");
}

TEST(RefusalTextTest, RabbitLoginRefusalsNameTheSettings) {
  EXPECT_EQ(RabbitLoginText(403, "ACCESS_REFUSED - Login was refused", "", "admin", ""),
            "the RabbitMQ broker refused the login of user 'admin' (403 ACCESS_REFUSED - Login was refused): check "
            "mq.rabbit.username and mq.rabbit.password");
  const std::string vhost = RabbitLoginText(530, "NOT_ALLOWED - vhost x not found", "", "admin", "x");
  EXPECT_NE(vhost.find("refused the virtual host 'x' to user 'admin' (530 NOT_ALLOWED"), std::string::npos) << vhost;
  EXPECT_NE(vhost.find("check mq.rabbit.vHost"), std::string::npos) << vhost;
  // An empty virtual host appears as '/', so the message still names one.
  EXPECT_NE(RabbitLoginText(530, "t", "", "u", "").find("virtual host '/'"), std::string::npos);
  // With code 0 there is no reply from the broker to quote, and the third argument supplies the
  // cause instead.
  EXPECT_NE(RabbitLoginText(0, "", "connection closed unexpectedly", "u", "")
                .find("during the login (connection closed unexpectedly)"),
            std::string::npos);
  // 541 is neither the refused login (403) nor the refused virtual host (530), so the text passes
  // on code and reply and blames no setting.
  EXPECT_EQ(RabbitLoginText(541, "INTERNAL_ERROR", "", "u", ""), "connection closed by the broker: 541 INTERNAL_ERROR");
}

// The manual clock moves only by Advance. The line written at 0 s starts the minute; the calls at
// 0 s and 30 s are held back, and the one at exactly 60 s is written with a count of 2. One more
// is then held, and the new text carries that count of 1, so a change of text does not lose it.
TEST(RefusalLogTest, TheFirstFailureAndThenOneAMinuteWithTheCountHeldBack) {
  core::ManualClock clock;
  RefusalLog log(clock);
  EXPECT_EQ(log.Next("refused").value_or("-"), "refused");
  EXPECT_FALSE(log.Next("refused").has_value());
  clock.Advance(30s);
  EXPECT_FALSE(log.Next("refused").has_value());
  clock.Advance(30s);
  EXPECT_EQ(log.Next("refused").value_or("-"), "refused (2 more failed attempts since the last line)");
  EXPECT_FALSE(log.Next("refused").has_value());
  // Another failure is news: written at once.
  EXPECT_EQ(log.Next("unreachable").value_or("-"), "unreachable (1 more failed attempts since the last line)");
  // After a success the next failure is written at once, with nothing held back.
  log.Reset();
  // The clock has not moved since the previous 'unreachable', so without Reset this call would be
  // held back.
  EXPECT_EQ(log.Next("unreachable").value_or("-"), "unreachable");
}

class MqttRefusalTest : public ::testing::Test {
 protected:
  // The default logger is replaced before a test makes its client, so that the client's lines
  // reach this test's own sink.
  void SetUp() override { logger::SetDefault(logger::testing::MakeLogger(sink_, false)); }

  bool Logged(const std::string& text) {
    for (const std::string& r : sink_->records()) {
      if (r.find(text) != std::string::npos) return true;
    }
    return false;
  }
  MQTTConfig Account(const std::string& password) const {
    MQTTConfig c;
    c.Host = "127.0.0.1";
    c.Port = broker_.port();
    c.Username = "admin";
    c.Password = password;
    return c;
  }

  std::shared_ptr<logger::testing::MemorySink> sink_ = std::make_shared<logger::testing::MemorySink>();
  testsupport::TestBroker broker_;
};

TEST_F(MqttRefusalTest, AWrongPasswordAtStartAndAfterAPasswordChangeIsSpeltOut) {
  ASSERT_TRUE(broker_.Start({{"admin", "first"}}));
  // Worked out once and used in the expected log text after the restart too, so the broker must
  // come back on the same port.
  const std::string address = "tcp://127.0.0.1:" + std::to_string(broker_.port());
  auto wrong = NewMQTTClient(Account("other"), 200ms);
  ASSERT_FALSE(wrong.ok());
  // The expected text is built with an empty library text, so for code 5 the message must not
  // depend on what the library says.
  EXPECT_EQ(wrong.status().message(), MqttConnectText(5, "", address));

  auto conn = NewMQTTClient(Account("first"), 200ms);
  ASSERT_TRUE(conn.ok()) << conn.status().message();
  // The password changes while the driver runs: the broker restarts with the
  // new one and refuses every reconnection.
  broker_.Stop();
  ASSERT_TRUE(broker_.Start({{"admin", "second"}}));
  // Reconnection runs in the background while the test goes on, so the line is waited for, not
  // expected at once.
  EXPECT_TRUE(testsupport::Eventually([&] {
    return Logged("MQTT reconnection failed: the MQTT broker " + address +
                  " refused the connection (return code 5, not authorised)");
  })) << ::testing::PrintToString(sink_->records());
  // The password is put back: the transport connects again.
  ASSERT_TRUE(broker_.Allow({{"admin", "first"}}));
  // The first connection has already logged this line once. Only a second one proves the
  // reconnection, and a plain Logged call would pass at once.
  EXPECT_TRUE(testsupport::Eventually([&] {
    // Taken once, so that begin and end belong to the same list.
    const auto records = sink_->records();
    return std::count_if(records.begin(), records.end(),
                         [](const std::string& r) { return r.find("MQTT 已连接") != std::string::npos; }) >= 2;
  })) << ::testing::PrintToString(sink_->records());
  conn->close();
}

}  // namespace
}  // namespace mq
