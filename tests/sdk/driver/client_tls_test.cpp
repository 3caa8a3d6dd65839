// The driver-manager connection over TLS: the in-process emulator serving TLS
// (requiring a client certificate of the test CA), and, for the certificates
// the driver must refuse, a TLS server that presents them behind a relay.
#include <gtest/gtest.h>

#include <thread>

#include "dm_emulator/emulator.h"
#include "logger/memory_sink.h"
#include "manager_setup.h"
#include "sdk/driver/client.h"
#include "sdk/tls/probe.h"
#include "service/fakes.h"
#include "support/relay.h"
#include "support/test_driver.h"
#include "support/tls_files.h"
#include "support/wait.h"

namespace sdk {
namespace {

using namespace std::chrono_literals;
using testsupport::TestCerts;

constexpr auto kWait = 30s;

// Fixture for a driver client talking TLS to an in-process manager. GoogleTest builds a fresh
// object for each test, so the sink, configuration, emulator and client start empty every time,
// while the certificates are shared by the suite. A test calls StartManager, then Configure with
// the port to dial, then changes single settings, then calls StartClient. client_ is declared last
// and so would be destroyed first, ahead of the app, driver and tables it was started with.
class ClientTlsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { certs_ = new TestCerts(); }
  static void TearDownTestSuite() {
    delete certs_;
    certs_ = nullptr;
  }
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so a test does not go on with
    // certificate files that were not made.
    ASSERT_TRUE(certs_->made());
    // Log lines are the main evidence here: they land in sink_, where Logged counts them.
    logger::SetDefault(logger::testing::MakeLogger(sink_, true, {}, logger::InfoLevel));
  }
  void TearDown() override {
    // The client goes first, while its manager still runs. The old default logger comes back last,
    // so lines written during the shutdown still reach the sink. emu_ is null if the emulator did
    // not start.
    client_.reset();
    if (emu_) emu_->Stop();
    logger::SetDefault(saved_);
  }
  static std::string P(const std::string& name) { return certs_->Path(name); }

  // The emulator over TLS, requiring a client certificate unless `open`.
  void StartManager(bool open = false) {
    dm::ServerTls tls{P("server.pem"), P("server.key"), open ? "" : P("ca.pem")};
    // Port 0 lets the system pick a free port, which is why the tests ask emu_->port() for it.
    auto e = dm::Emulator::Start("127.0.0.1:0", &tls);
    ASSERT_TRUE(e.ok()) << e.status().message();
    emu_ = std::move(*e);
  }
  // A client of `port` with the test CA and an encrypted client key.
  void Configure(int port) {
    // Replaces the whole configuration, so a test must make its own changes after this call, not
    // before.
    cfg_ = testsupport::ManagerClientConfig(port, 100ms, 2s);
    cfg_.DriverGrpc.Tls.Enable = true;
    cfg_.DriverGrpc.Tls.CA = P("ca.pem");
    cfg_.DriverGrpc.Tls.Cert = P("client.pem");
    cfg_.DriverGrpc.Tls.Key = P("client-encrypted.key");
    cfg_.DriverGrpc.Tls.KeyPassword = TestCerts::kKeyPassword;
  }
  // The new client is started before the assignment destroys an earlier one. Tests that start a
  // second client therefore reset client_ first, so the two do not overlap.
  void StartClient() { client_ = Client::Start(app_, driver_, cfg_, tables_); }
  // Counts records, not occurrences: a record holding the text twice adds one.
  int Logged(const std::string& text) {
    int n = 0;
    for (const auto& r : sink_->records()) n += r.find(text) != std::string::npos ? 1 : 0;
    return n;
  }
  // Handshakes refused so far on the manager link, 0 while the map has no entry for it. The
  // fixture does not reset this count, so tests take a reading first and compare against it.
  static uint64_t Refused() {
    const auto all = tls::Refusals();
    auto it = all.find("driver_manager");
    return it == all.end() ? 0 : it->second;
  }

  static TestCerts* certs_;
  std::shared_ptr<logger::testing::MemorySink> sink_ = std::make_shared<logger::testing::MemorySink>();
  // Taken when the fixture is constructed, before SetUp replaces the default logger.
  logger::Logger saved_ = logger::Default();
  std::unique_ptr<dm::Emulator> emu_;
  Config cfg_;
  DeviceTables tables_;
  service::testing_fakes::FakeApp app_;
  std::shared_ptr<testsupport::TestDriver> driver_ = std::make_shared<testsupport::TestDriver>();
  std::unique_ptr<Client> client_;
};
TestCerts* ClientTlsTest::certs_ = nullptr;

TEST_F(ClientTlsTest, StreamsAndRequestsOverAVerifiedConnection) {
  StartManager();
  Configure(emu_->port());
  // Set before the client starts, so that a schema request cannot arrive ahead of the handler.
  driver_->schema = [](const core::Context&) -> core::Result<std::string> { return std::string("{\"tls\":1}"); };
  StartClient();
  ASSERT_TRUE(emu_->WaitStreams(7, kWait)) << emu_->OpenStreams();
  auto id = emu_->Schema();
  ASSERT_TRUE(id.ok()) << id.status().message();
  const auto reply = emu_->WaitReply(*id, kWait);
  ASSERT_TRUE(reply.has_value());
  // The schema travels as a string inside the JSON reply, so its quotes arrive escaped: {"tls":1}
  // is looked for as {\"tls\":1}.
  EXPECT_NE(reply->find("{\\\"tls\\\":1}"), std::string::npos) << *reply;
  EXPECT_TRUE(emu_->WaitHealthChecks(1, kWait));
  // The connection line shows the block, the key password masked.
  EXPECT_GE(Logged("Tls:{Enable:true CA:" + P("ca.pem")), 1);
  EXPECT_GE(Logged("KeyPassword:******"), 1);
  // No record may hold the password, not just the connection line.
  EXPECT_EQ(Logged(TestCerts::kKeyPassword), 0);
}

TEST_F(ClientTlsTest, ServerNameOtherThanTheHost) {
  StartManager();
  Configure(emu_->port());
  cfg_.DriverGrpc.Tls.ServerName = "localhost";
  StartClient();
  EXPECT_TRUE(emu_->WaitStreams(7, kWait)) << emu_->OpenStreams();
  client_.reset();

  cfg_.DriverGrpc.Tls.ServerName = "dm.example";
  StartClient();
  const std::string line = "驱动管理 TLS 握手失败: 127.0.0.1:" + std::to_string(emu_->port()) +
                           ": the server's certificate is not valid for the name dm.example (it is for localhost, "
                           "127.0.0.1)";
  // Two equal lines show that the client tried again after the first refusal and gave the same
  // reason.
  EXPECT_TRUE(testsupport::Eventually([&] { return Logged(line) >= 2; }, kWait));
  EXPECT_EQ(emu_->StreamOpens(), 7);  // only the first client's
}

TEST_F(ClientTlsTest, MissingClientCertificateIsRefusedWithAClearLineAtEveryAttempt) {
  StartManager();
  Configure(emu_->port());
  // The CA stays configured, so the client still accepts the server's certificate; what fails is
  // the server's demand for one from the client.
  cfg_.DriverGrpc.Tls.Cert.clear();
  cfg_.DriverGrpc.Tls.Key.clear();
  const uint64_t before = Refused();
  StartClient();
  const std::string line = "驱动管理 TLS 握手失败: 127.0.0.1:" + std::to_string(emu_->port()) +
                           ": the server requires a client certificate and none is configured";
  EXPECT_TRUE(testsupport::Eventually([&] { return Logged(line) >= 2; }, kWait));
  EXPECT_GE(Refused(), before + 2);
  EXPECT_EQ(emu_->StreamOpens(), 0);
}

// The relay leads to a server presenting a certificate the driver must
// refuse: every attempt fails with the reason, until the relay leads to the
// manager again and the streams open.
TEST_F(ClientTlsTest, BadServerCertificatesAreRefusedWithTheReasonUntilTheRightOneIsBack) {
  StartManager();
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
  for (const Case& k : cases) {
    // The three certificates are all served with the same server.key; what differs is the issuer,
    // the name or the validity period.
    testsupport::TlsServer impostor(P(k.cert), P("server.key"));
    ASSERT_TRUE(impostor.Start());
    // The client dials the relay's port throughout, so the server behind it can be swapped without
    // touching the client.
    testsupport::TcpRelay relay(impostor.port());
    Configure(relay.port());
    const uint64_t before = Refused();
    // One emulator serves the three cases, so its count of opened streams carries over from the
    // case before and is compared with this reading instead of 0.
    const int opens = emu_->StreamOpens();
    StartClient();
    // The sink is not emptied between cases; the case's own reason in the line keeps earlier
    // refusals out of the count.
    const std::string line = "驱动管理 TLS 握手失败: 127.0.0.1:" + std::to_string(relay.port()) + ": " + k.reason;
    EXPECT_TRUE(testsupport::Eventually([&] { return Logged(line) >= 2; }, kWait)) << k.cert;
    EXPECT_GE(Refused(), before + 2) << k.cert;
    EXPECT_EQ(emu_->StreamOpens(), opens) << k.cert;
    // The same client goes on: its next attempt reaches the real manager, which shows that
    // repeated refusals do not make it give up.
    relay.Retarget(emu_->port());
    EXPECT_TRUE(emu_->WaitStreams(7, kWait)) << k.cert << ": " << emu_->OpenStreams();
    // Ends the client before the relay and the impostor go out of scope at the end of the
    // iteration.
    client_.reset();
  }
}

TEST_F(ClientTlsTest, SkippingVerificationConnectsAndWarnsAtEveryConnection) {
  StartManager(/*open=*/true);
  Configure(emu_->port());
  cfg_.DriverGrpc.Tls.CA = P("other-ca.pem");  // would refuse the manager
  cfg_.DriverGrpc.Tls.InsecureSkipVerify = true;
  StartClient();
  ASSERT_TRUE(emu_->WaitStreams(7, kWait)) << emu_->OpenStreams();
  const std::string warning = "驱动管理 TLS: 未校验 127.0.0.1:" + std::to_string(emu_->port()) + " 的证书";
  // Exactly one, although seven streams are open: the warning belongs to the connection, not to
  // the stream.
  EXPECT_EQ(Logged(warning), 1);
}

TEST_F(ClientTlsTest, ReplacedFilesTakeEffectAtTheNextConnection) {
  StartManager();
  testsupport::TempDir dir;
  const std::string ca = dir.Write("trusted.pem", "");
  // Fills the trusted file with the wrong CA first, so the manager's certificate has to be
  // refused.
  testsupport::Run({"/bin/cp", P("other-ca.pem"), ca}, {});
  Configure(emu_->port());
  cfg_.DriverGrpc.Tls.CA = ca;
  StartClient();
  EXPECT_TRUE(testsupport::Eventually([&] { return Logged("is not signed by a trusted CA") >= 1; }, kWait));
  EXPECT_EQ(emu_->StreamOpens(), 0);
  // Same path, new content, client not restarted: the streams can open only if the CA file is read
  // again for a later attempt.
  testsupport::Run({"/bin/cp", P("ca.pem"), ca}, {});
  EXPECT_TRUE(emu_->WaitStreams(7, kWait)) << emu_->OpenStreams();
}

}  // namespace
}  // namespace sdk
