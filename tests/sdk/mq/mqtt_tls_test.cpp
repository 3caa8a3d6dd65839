// The MQTT transport over TLS against mosquitto brokers of the test's own with
// TLS listeners, and certificates made for the test.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "logger/memory_sink.h"
#include "sdk/mq/mq.h"
#include "sdk/mq/mqtt.h"
#include "sdk/tls/probe.h"
#include "support/broker.h"
#include "support/tls_files.h"
#include "support/wait.h"

namespace mq {
namespace {

using namespace std::chrono_literals;
using testsupport::TestCerts;

class MqttTlsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { certs_ = new TestCerts(); }
  static void TearDownTestSuite() {
    delete certs_;
    certs_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(certs_->made());
    logger::SetDefault(logger::testing::MakeLogger(sink_, true, {}, logger::InfoLevel));
    // The broker presents the file "live.pem", which the tests replace.
    certs_->Copy("server.pem", "live.pem");
  }
  void TearDown() override { logger::SetDefault(saved_); }

  static std::string P(const std::string& name) { return certs_->Path(name); }

  // A broker with a TLS listener presenting live.pem; `require` asks for a
  // client certificate signed by the test CA.
  static std::vector<std::string> TlsListener(bool require) {
    return {"cafile " + P("ca.pem"), "certfile " + P("live.pem"), "keyfile " + P("server.key"),
            std::string("require_certificate ") + (require ? "true" : "false")};
  }

  static MQTTConfig Client(int port) {
    MQTTConfig c;
    c.Host = "127.0.0.1";
    c.Port = port;
    c.Tls.Enable = true;
    c.Tls.CA = P("ca.pem");
    return c;
  }

  int Logged(const std::string& text) {
    int n = 0;
    for (const auto& r : sink_->records()) n += r.find(text) != std::string::npos ? 1 : 0;
    return n;
  }

  static uint64_t MqttRefusals() {
    const auto all = tls::Refusals();
    auto it = all.find("mqtt");
    return it == all.end() ? 0 : it->second;
  }

  // Publishes on `topic` and waits until the transport's own subscription
  // hands the message back through the broker.
  static testing::AssertionResult RoundTrip(MQ& mq, const std::string& payload) {
    std::mutex mu;
    std::condition_variable cv;
    bool got = false;
    const std::vector<std::string> parts = {"tls", payload};
    if (auto st = mq.Consume(core::Context(), parts, -1,
                             [&](const std::string&, const std::vector<std::string>&, std::string_view p) {
                               std::lock_guard lk(mu);
                               got = got || p == payload;
                               cv.notify_all();
                             });
        !st.ok()) {
      return testing::AssertionFailure() << "subscribe: " << st.message();
    }
    // A message published before the subscription reached the broker would
    // be lost: publish until one comes back.
    for (int i = 0; i < 100; ++i) {
      if (auto st = mq.Publish(core::Context(), parts, payload); !st.ok()) {
        return testing::AssertionFailure() << "publish: " << st.message();
      }
      std::unique_lock lk(mu);
      if (cv.wait_for(lk, 100ms, [&] { return got; })) {
        lk.unlock();
        (void)mq.UnSubscription(core::Context(), parts);
        return testing::AssertionSuccess();
      }
    }
    return testing::AssertionFailure() << "nothing came back";
  }

  static TestCerts* certs_;
  std::shared_ptr<logger::testing::MemorySink> sink_ = std::make_shared<logger::testing::MemorySink>();
  logger::Logger saved_ = logger::Default();
};
TestCerts* MqttTlsTest::certs_ = nullptr;

TEST_F(MqttTlsTest, VerifiedConnectionWithAnEncryptedClientKeyPublishes) {
  testsupport::TestBroker broker(TlsListener(/*require=*/true));
  ASSERT_TRUE(broker.Start());
  MQTTConfig cfg = Client(broker.port());
  cfg.Tls.Cert = P("client.pem");
  cfg.Tls.Key = P("client-encrypted.key");
  cfg.Tls.KeyPassword = TestCerts::kKeyPassword;
  EXPECT_EQ(cfg.DNS(), "ssl://127.0.0.1:" + std::to_string(broker.port()));
  auto c = NewMQTTClient(cfg);
  ASSERT_TRUE(c.ok()) << c.status().message();
  EXPECT_TRUE(RoundTrip(*c->mq, "verified"));
  c->close();

  // The same key with the wrong password never reaches the broker.
  cfg.Tls.KeyPassword = "not-the-password";
  auto wrong = NewMQTTClient(cfg);
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.status().message(),
            "MQTT TLS 配置错误: 'mq.mqtt.tls.keyPassword': wrong password for the key " + P("client-encrypted.key"));
}

TEST_F(MqttTlsTest, MissingClientCertificateIsRefusedWithAClearLine) {
  testsupport::TestBroker broker(TlsListener(/*require=*/true));
  ASSERT_TRUE(broker.Start());
  const uint64_t before = MqttRefusals();
  auto c = NewMQTTClient(Client(broker.port()));
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.status().message(), "MQTT TLS 握手失败: 127.0.0.1:" + std::to_string(broker.port()) +
                                      ": the server requires a client certificate and none is configured");
  EXPECT_EQ(MqttRefusals(), before + 1);
}

// The broker comes back with a certificate the driver must refuse: every
// reconnection fails with the reason logged and counted; once the right
// certificate is in place again, the transport reconnects by itself.
TEST_F(MqttTlsTest, BadServerCertificatesAreRefusedWithTheReasonUntilTheRightOneIsBack) {
  struct Case {
    const char* cert;
    std::string reason;
  };
  const Case cases[] = {
      {"server-other-ca.pem",
       "the server's certificate is not signed by a trusted CA (issuer CN=udp-driver untrusted CA; trusted: " +
           P("ca.pem") + ")"},
      {"server-wrong-name.pem",
       "the server's certificate is not valid for the name 127.0.0.1 (it is for wrong.example)"},
      {"server-expired.pem", "the server's certificate expired on 2020-01-02 00:00:00 UTC"},
  };
  testsupport::TestBroker broker(TlsListener(/*require=*/false));
  ASSERT_TRUE(broker.Start());
  auto c = NewMQTTClient(Client(broker.port()), 200ms);
  ASSERT_TRUE(c.ok()) << c.status().message();
  ASSERT_TRUE(RoundTrip(*c->mq, "first"));
  const std::string prefix = "MQTT TLS 握手失败: 127.0.0.1:" + std::to_string(broker.port()) + ": ";
  for (const Case& k : cases) {
    const int connected = Logged("MQTT 已连接");
    const uint64_t refused = MqttRefusals();
    broker.Stop();
    certs_->Copy(k.cert, "live.pem");
    ASSERT_TRUE(broker.Start());
    // Logged at every failed attempt, not once.
    EXPECT_TRUE(testsupport::Eventually([&] { return Logged(prefix + k.reason) >= 2; })) << k.cert;
    EXPECT_GE(MqttRefusals(), refused + 2) << k.cert;
    EXPECT_EQ(Logged("MQTT 已连接"), connected) << k.cert;

    broker.Stop();
    certs_->Copy("server.pem", "live.pem");
    ASSERT_TRUE(broker.Start());
    EXPECT_TRUE(testsupport::Eventually([&] { return Logged("MQTT 已连接") > connected; })) << k.cert;
    EXPECT_TRUE(RoundTrip(*c->mq, k.cert));
  }
  c->close();
}

// The client's own files are read again at each connection: a CA file
// replaced while the broker is refused takes effect without a restart.
TEST_F(MqttTlsTest, ReplacedCaFileTakesEffectAtTheNextReconnection) {
  testsupport::TestBroker broker(TlsListener(/*require=*/false));
  ASSERT_TRUE(broker.Start());
  certs_->Copy("ca.pem", "trusted.pem");
  MQTTConfig cfg = Client(broker.port());
  cfg.Tls.CA = P("trusted.pem");
  auto c = NewMQTTClient(cfg, 200ms);
  ASSERT_TRUE(c.ok()) << c.status().message();
  const int connected = Logged("MQTT 已连接");
  broker.Stop();
  certs_->Copy("server-other-ca.pem", "live.pem");  // the broker moves to another CA
  ASSERT_TRUE(broker.Start());
  EXPECT_TRUE(testsupport::Eventually([&] { return Logged("is not signed by a trusted CA") >= 1; }));
  certs_->Copy("other-ca.pem", "trusted.pem");  // and the driver's trust follows
  EXPECT_TRUE(testsupport::Eventually([&] { return Logged("MQTT 已连接") > connected; }));
  EXPECT_TRUE(RoundTrip(*c->mq, "rotated"));
  c->close();
}

TEST_F(MqttTlsTest, EmptyCaMeansTheSystemTrustStore) {
  testsupport::TestBroker broker(TlsListener(/*require=*/false));
  ASSERT_TRUE(broker.Start());
  MQTTConfig cfg = Client(broker.port());
  cfg.Tls.CA.clear();
  ::setenv("SSL_CERT_FILE", P("other-ca.pem").c_str(), 1);  // a store without the test CA
  auto refused = NewMQTTClient(cfg);
  ::setenv("SSL_CERT_FILE", P("ca.pem").c_str(), 1);  // one with it
  auto trusted = NewMQTTClient(cfg);
  ::unsetenv("SSL_CERT_FILE");
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.status().message().find("not signed by a trusted CA"), std::string::npos)
      << refused.status().message();
  EXPECT_NE(refused.status().message().find("trusted: the system's trust store"), std::string::npos);
  ASSERT_TRUE(trusted.ok()) << trusted.status().message();
  EXPECT_TRUE(RoundTrip(*trusted->mq, "system"));
  trusted->close();
}

TEST_F(MqttTlsTest, SkippingVerificationConnectsAndWarnsAtEveryConnection) {
  certs_->Copy("server-expired.pem", "live.pem");
  testsupport::TestBroker broker(TlsListener(/*require=*/false));
  ASSERT_TRUE(broker.Start());
  MQTTConfig cfg = Client(broker.port());
  cfg.Tls.InsecureSkipVerify = true;
  auto c = NewMQTTClient(cfg, 200ms);
  ASSERT_TRUE(c.ok()) << c.status().message();
  const std::string warning = "MQTT TLS: 未校验 127.0.0.1:" + std::to_string(broker.port()) + " 的证书";
  EXPECT_EQ(Logged(warning), 1);
  broker.Stop();
  ASSERT_TRUE(broker.Start());
  EXPECT_TRUE(testsupport::Eventually([&] { return Logged(warning) == 2; }));
  EXPECT_TRUE(RoundTrip(*c->mq, "unverified"));
  c->close();
}

TEST_F(MqttTlsTest, TlsClientAgainstAPlaintextBrokerSaysSo) {
  testsupport::TestBroker plain;
  ASSERT_TRUE(plain.Start());
  auto c = NewMQTTClient(Client(plain.port()));
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.status().message(), "MQTT TLS 握手失败: 127.0.0.1:" + std::to_string(plain.port()) +
                                      ": the server did not answer the TLS handshake (is the port a plaintext "
                                      "one?)");
}

}  // namespace
}  // namespace mq
