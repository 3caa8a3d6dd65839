// The RabbitMQ transport over TLS against the test node's TLS listener (it
// requires a client certificate of the test CA), and, for the certificates
// the driver must refuse, a TLS server that presents them.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <random>

#include "logger/memory_sink.h"
#include "sdk/mq/rabbit.h"
#include "sdk/tls/probe.h"
#include "support/process.h"
#include "support/relay.h"
#include "support/tls_files.h"
#include "support/wait.h"

namespace mq {
namespace {

using namespace std::chrono_literals;

std::string C(const std::string& name) { return testsupport::RabbitCertDir() + "/" + name; }

// Complete settings that the node's TLS listener accepts; tests spoil or replace one part at a
// time. ServerName stays unset, so the certificate is checked against Host, 127.0.0.1. Passing a
// relay's port puts the relay in the path without changing that name.
RabbitMQConfig TlsBroker(int port = testsupport::RabbitTlsPort()) {
  RabbitMQConfig c;
  c.Host = "127.0.0.1";
  c.Port = port;
  c.Username = "admin";
  c.Password = testsupport::RabbitPassword();
  c.Exchange = "amq.topic";
  c.Tls.Enable = true;
  c.Tls.CA = C("ca.pem");
  c.Tls.Cert = C("client.pem");
  c.Tls.Key = C("client-encrypted.key");
  c.Tls.KeyPassword = testsupport::TestCerts::kKeyPassword;
  return c;
}

// The pid separates processes, the counter separates calls within one process, and the random
// number covers a pid that comes round again. The second call with "q" in process 812 gives
// "q.812.1." and then the random number, if nothing else has called it before except once.
std::string Unique(const std::string& prefix) {
  static std::atomic<int> n{0};
  return prefix + "." + std::to_string(::getpid()) + "." + std::to_string(n++) + "." +
         std::to_string(std::random_device{}());
}

// A missing "rabbit" entry reads as zero. The count carries over from whatever ran earlier in the
// process, so tests compare it with a reading taken beforehand, not with a fixed number.
uint64_t RabbitRefusals() {
  const auto all = tls::Refusals();
  auto it = all.find("rabbit");
  return it == all.end() ? 0 : it->second;
}

// Publishes through the transport and waits until its own subscription
// (a queue of the test's own on amq.topic) hands the message back.
testing::AssertionResult RoundTrip(MQ& mq, const std::string& body) {
  std::mutex mu;
  std::condition_variable cv;
  bool got = false;
  // A fresh key for each call lets one client make several round trips: the transport refuses a
  // second subscription on a key already in use.
  const std::vector<std::string> parts = {"tls", Unique("k")};
  auto token = WithQueue(WithExchange(core::Context(), "amq.topic"), Unique("q"));
  if (auto st = mq.Consume(token, parts, -1,
                           [&](const std::string&, const std::vector<std::string>&, std::string_view p) {
                             std::lock_guard lk(mu);
                             // Once true it stays true, so a later message with another body
                             // cannot undo the match before the waiting thread looks.
                             got = got || p == body;
                             cv.notify_all();
                           });
      !st.ok()) {
    return testing::AssertionFailure() << "subscribe: " << st.message();
  }
  // No exchange in the context here: the message goes to the configured one, which has to be
  // amq.topic for the queue bound above to receive it.
  if (auto st = mq.Publish(core::Context(), parts, body); !st.ok()) {
    return testing::AssertionFailure() << "publish: " << st.message();
  }
  std::unique_lock lk(mu);
  const bool ok = cv.wait_for(lk, 20s, [&] { return got; });
  // The handler takes the same mutex, so it is released first; a delivery arriving during the
  // unsubscription can then finish.
  lk.unlock();
  (void)mq.UnSubscription(core::Context(), parts);
  // The << binds tighter than ?:, so the text is attached to the failure alone.
  return ok ? testing::AssertionSuccess() : testing::AssertionFailure() << "nothing came back";
}

// Sends the default logger's records to memory for the length of a test, so that log lines can be
// counted. The previous logger is read when the fixture is constructed, before SetUp replaces it,
// and TearDown puts it back.
class RabbitTlsTest : public ::testing::Test {
 protected:
  void SetUp() override { logger::SetDefault(logger::testing::MakeLogger(sink_, true, {}, logger::InfoLevel)); }
  void TearDown() override { logger::SetDefault(saved_); }
  // Counts records, not occurrences: a record holding the text twice adds one.
  int Logged(const std::string& text) {
    int n = 0;
    for (const auto& r : sink_->records()) n += r.find(text) != std::string::npos ? 1 : 0;
    return n;
  }
  std::shared_ptr<logger::testing::MemorySink> sink_ = std::make_shared<logger::testing::MemorySink>();
  logger::Logger saved_ = logger::Default();
};

TEST_F(RabbitTlsTest, VerifiedConnectionWithAnEncryptedClientKeyPublishes) {
  RabbitMQConfig cfg = TlsBroker();
  EXPECT_EQ(cfg.DNS().rfind("amqps://admin:", 0), 0u);
  auto c = NewRabbitClient(cfg);
  ASSERT_TRUE(c.ok()) << c.status().message();
  EXPECT_TRUE(RoundTrip(*c->mq, "over tls"));
  c->close();

  // The name checked may differ from the host dialled.
  cfg.Tls.ServerName = "localhost";
  auto named = NewRabbitClient(cfg);
  ASSERT_TRUE(named.ok()) << named.status().message();
  named->close();
  cfg.Tls.ServerName = "broker.example";
  auto misnamed = NewRabbitClient(cfg);
  ASSERT_FALSE(misnamed.ok());
  EXPECT_EQ(misnamed.status().message(),
            "创建AMQP客户端错误: RabbitMQ TLS 握手失败: 127.0.0.1:" + std::to_string(cfg.Port) +
                ": the server's certificate is not valid for the name broker.example (it is for localhost, "
                "127.0.0.1)");

  // Back to the name that passes, leaving the key password as the one wrong setting. The expected
  // text is a configuration error, not a handshake failure.
  cfg.Tls.ServerName.clear();
  cfg.Tls.KeyPassword = "not-the-password";
  auto wrong = NewRabbitClient(cfg);
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.status().message(),
            "创建AMQP客户端错误: RabbitMQ TLS 配置错误: 'mq.rabbit.tls.keyPassword': wrong password for the key " +
                C("client-encrypted.key"));
}

TEST_F(RabbitTlsTest, MissingClientCertificateIsRefusedWithAClearLine) {
  RabbitMQConfig cfg = TlsBroker();
  cfg.Tls.Cert.clear();
  cfg.Tls.Key.clear();
  cfg.Tls.KeyPassword.clear();
  const uint64_t before = RabbitRefusals();
  auto c = NewRabbitClient(cfg);
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(
      c.status().message().rfind(
          "创建AMQP客户端错误: RabbitMQ TLS 握手失败: 127.0.0.1:" + std::to_string(cfg.Port) + ": the server ", 0),
      0u)
      << c.status().message();
  EXPECT_NE(c.status().message().find("client certificate and none is configured"), std::string::npos)
      << c.status().message();
  // One failed creation adds exactly one refusal.
  EXPECT_EQ(RabbitRefusals(), before + 1);

  // A certificate of a CA the broker does not trust.
  cfg.Tls.Cert = C("client-other-ca.pem");
  // KeyPassword is still empty from the first half, so this key is read without one.
  cfg.Tls.Key = C("client-other-ca.key");
  auto other = NewRabbitClient(cfg);
  ASSERT_FALSE(other.ok());
  EXPECT_NE(other.status().message().find("the server does not trust the CA of the client certificate"),
            std::string::npos)
      << other.status().message();
}

// The connection goes through a relay that is moved to a server presenting a
// certificate the driver must refuse: every reconnection fails with the
// reason logged and counted, until the relay leads to the broker again.
TEST_F(RabbitTlsTest, BadServerCertificatesAreRefusedWithTheReasonUntilTheRightOneIsBack) {
  struct Case {
    const char* cert;
    std::string reason;
  };
  const Case cases[] = {
      {"server-other-ca.pem",
       "the server's certificate is not signed by a trusted CA (issuer CN=udp-driver untrusted CA; trusted: " +
           C("ca.pem") + ")"},
      {"server-wrong-name.pem",
       "the server's certificate is not valid for the name 127.0.0.1 (it is for wrong.example)"},
      {"server-expired.pem", "the server's certificate expired on 2020-01-02 00:00:00 UTC"},
  };
  testsupport::TcpRelay relay(testsupport::RabbitTlsPort());
  ASSERT_NE(relay.port(), 0);
  // The second argument caps the pauses between attempts at 200 ms, so several attempts fit into
  // one wait below.
  auto c = NewRabbitClient(TlsBroker(relay.port()), 200ms);
  ASSERT_TRUE(c.ok()) << c.status().message();
  ASSERT_TRUE(RoundTrip(*c->mq, "first"));
  // The driver knows only the relay's address, so its messages name the relay's port whichever
  // server is behind it.
  const std::string prefix =
      "RabbitMQ 重连失败: RabbitMQ TLS 握手失败: 127.0.0.1:" + std::to_string(relay.port()) + ": ";
  for (const Case& k : cases) {
    testsupport::TlsServer impostor(C(k.cert), C("server.key"));
    ASSERT_TRUE(impostor.Start());
    const int connected = Logged("RabbitMQ 已连接");
    const uint64_t refused = RabbitRefusals();
    // The target changes before the cut; the other way round, a quick reconnection could still
    // reach the real broker. Restore then lets the attempts through to the impostor.
    relay.Retarget(impostor.port());
    relay.Cut();
    relay.Restore();
    EXPECT_TRUE(testsupport::Eventually([&] { return Logged(prefix + k.reason) >= 2; })) << k.cert;
    EXPECT_GE(RabbitRefusals(), refused + 2) << k.cert;
    // The count of successful connections must not have moved since before the cut: refused
    // handshakes are not logged as connections.
    EXPECT_EQ(Logged("RabbitMQ 已连接"), connected) << k.cert;

    // No cut is needed this time: no connection stands, and the next attempt simply lands on the
    // broker.
    relay.Retarget(testsupport::RabbitTlsPort());
    EXPECT_TRUE(testsupport::Eventually([&] { return Logged("RabbitMQ 已连接") > connected; })) << k.cert;
    EXPECT_TRUE(RoundTrip(*c->mq, k.cert));
  }
  c->close();
}

TEST_F(RabbitTlsTest, ReplacedClientFilesTakeEffectAtTheNextReconnection) {
  // The driver starts with a CA file it will later be given anew.
  const testsupport::TempDir dir;
  const std::string ca = dir.path() + "/trusted.pem";
  // A private copy, so that overwriting it below leaves the certificate directory shared with the
  // other tests unchanged.
  testsupport::Run({"/bin/cp", C("ca.pem"), ca}, {});
  RabbitMQConfig cfg = TlsBroker();
  cfg.Tls.CA = ca;
  testsupport::TcpRelay relay(testsupport::RabbitTlsPort());
  cfg.Port = relay.port();
  auto c = NewRabbitClient(cfg, 200ms);
  ASSERT_TRUE(c.ok()) << c.status().message();
  const int connected = Logged("RabbitMQ 已连接");
  // The file now holds a CA that did not sign the broker's certificate.
  testsupport::Run({"/bin/cp", C("other-ca.pem"), ca}, {});
  // Replacing the file does not disturb the connection already open; the cut forces a new
  // handshake, which reads the CA again.
  relay.Cut();
  relay.Restore();
  EXPECT_TRUE(testsupport::Eventually([&] { return Logged("is not signed by a trusted CA") >= 1; }));
  EXPECT_EQ(Logged("RabbitMQ 已连接"), connected);
  // Restoring the file is enough, as the attempts are still going on and a later one picks it up.
  testsupport::Run({"/bin/cp", C("ca.pem"), ca}, {});
  EXPECT_TRUE(testsupport::Eventually([&] { return Logged("RabbitMQ 已连接") > connected; }));
  EXPECT_TRUE(RoundTrip(*c->mq, "rotated"));
  c->close();
}

TEST_F(RabbitTlsTest, SkippingVerificationConnectsAndWarns) {
  testsupport::TcpRelay relay(testsupport::RabbitTlsPort());
  RabbitMQConfig cfg = TlsBroker(relay.port());
  // With this CA a verified handshake would fail, so connecting at all shows that the check was
  // skipped. The client certificate stays configured because the broker still demands it.
  cfg.Tls.CA = C("other-ca.pem");  // would refuse the broker
  cfg.Tls.InsecureSkipVerify = true;
  auto c = NewRabbitClient(cfg, 200ms);
  ASSERT_TRUE(c.ok()) << c.status().message();
  const std::string warning = "RabbitMQ TLS: 未校验 127.0.0.1:" + std::to_string(relay.port()) + " 的证书";
  EXPECT_EQ(Logged(warning), 1);
  relay.Cut();
  relay.Restore();
  // The warning is repeated for the new connection, taking the total from one to two.
  EXPECT_TRUE(testsupport::Eventually([&] { return Logged(warning) == 2; }));
  EXPECT_TRUE(RoundTrip(*c->mq, "unverified"));
  c->close();
}

}  // namespace
}  // namespace mq
