/*
 * Checks TLS settings files, loads the key and certificate material, and makes trial handshakes
 * with live local servers. A single set of test certificates is made for the fixture's suite and
 * reached through P; Client builds working settings from it, and the table rows change a few
 * fields so that a problem has one cause. Check reports file and key problems without connecting,
 * LoadMaterial returns PEM text, and Probe turns a handshake's outcome into a kind and a reason.
 * Two tests point SSL_CERT_FILE at a test CA for the whole process and unset it before they assert
 * on the outcome. The last tests need no certificates.
 */
#include "sdk/tls/tls.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdlib>
#include <memory>

#include "sdk/tls/probe.h"
#include "support/broker.h"
#include "support/process.h"
#include "support/tls_files.h"

namespace tls {
namespace {

using testsupport::TestCerts;
using testsupport::TlsServer;

class TlsFilesTest : public ::testing::Test {
 protected:
  // Made once and shared by the fixture's tests, which therefore must not alter the files.
  static void SetUpTestSuite() { certs_ = new TestCerts(); }
  static void TearDownTestSuite() {
    delete certs_;
    certs_ = nullptr;
  }
  // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs on certificates
  // that could not be made.
  void SetUp() override { ASSERT_TRUE(certs_->made()); }
  // Dereferences certs_, so it may be called only between SetUpTestSuite and TearDownTestSuite.
  // This is why the case tables are built inside the test bodies and not as globals.
  static std::string P(const std::string& name) { return certs_->Path(name); }
  // Settings for mutual TLS with an unencrypted key, which pass Check unchanged.
  static Settings Client() {
    Settings s;
    s.Enable = true;
    s.CA = P("ca.pem");
    s.Cert = P("client.pem");
    s.Key = P("client.key");
    return s;
  }
  static TestCerts* certs_;
};
TestCerts* TlsFilesTest::certs_ = nullptr;

TEST_F(TlsFilesTest, StartUpCheckNamesTheKeyAndTheFile) {
  const testsupport::TempDir junk;
  const std::string not_pem = junk.Write("not.pem", "hello\n");
  const std::string pass_file = junk.Write("pass", "wrong\n");
  struct Case {
    const char* what;
    std::function<void(Settings&)> change;
    std::string want;  // a part of the one problem; empty: no problem
  };
  const Case cases[] = {
      {"fine", [](Settings&) {}, ""},
      {"fine without a client certificate",
       [](Settings& s) {
         s.Cert.clear();
         s.Key.clear();
       },
       ""},
      {"not enabled: nothing is read",
       [](Settings& s) {
         // The CA path does not exist, so reading it in spite of Enable being false would show up
         // as a problem.
         s.Enable = false;
         s.CA = "/nowhere/ca.pem";
       },
       ""},
      {"CA file missing", [](Settings& s) { s.CA = "/nowhere/ca.pem"; },
       "'l.tls.ca': /nowhere/ca.pem: cannot read: No such file or directory"},
      {"CA file is a folder", [&](Settings& s) { s.CA = junk.path(); }, "'l.tls.ca': " + junk.path() + ": cannot read"},
      {"CA file without a certificate", [&](Settings& s) { s.CA = not_pem; },
       "'l.tls.ca': " + not_pem + ": holds no PEM certificate"},
      {"certificate without key", [](Settings& s) { s.Key.clear(); }, "'l.tls.key': needed with 'l.tls.cert'"},
      {"key without certificate", [](Settings& s) { s.Cert.clear(); }, "'l.tls.cert': needed with 'l.tls.key'"},
      {"certificate unreadable", [](Settings& s) { s.Cert = "/nowhere/c.pem"; },
       "'l.tls.cert': /nowhere/c.pem: cannot read"},
      {"certificate not PEM", [&](Settings& s) { s.Cert = not_pem; }, "'l.tls.cert': " + not_pem + ": holds no PEM"},
      {"key not PEM", [&](Settings& s) { s.Key = not_pem; }, "'l.tls.key': " + not_pem + ": holds no PEM private key"},
      {"key of another certificate", [](Settings& s) { s.Key = P("server.key"); },
       "'l.tls.key': " + P("server.key") + " does not belong to the certificate " + P("client.pem")},
      {"encrypted key, no password", [](Settings& s) { s.Key = P("client-encrypted.key"); },
       "'l.tls.keyPassword': " + P("client-encrypted.key") + " is encrypted and no password is set"},
      {"encrypted key, wrong password",
       [](Settings& s) {
         s.Key = P("client-encrypted.key");
         s.KeyPassword = "nope";
       },
       "'l.tls.keyPassword': wrong password for the key " + P("client-encrypted.key")},
      {"encrypted key, wrong password from a file",
       [&](Settings& s) {
         // Both passwords are wrong, so the row settles which setting is named: with both set, the
         // complaint goes to keyPasswordFile and not to keyPassword.
         s.Key = P("client-encrypted.key");
         s.KeyPassword = "wrong";
         s.KeyPasswordFile = pass_file;
       },
       "'l.tls.keyPasswordFile': wrong password for the key"},
      {"encrypted key, right password",
       [](Settings& s) {
         s.Key = P("client-encrypted.key");
         s.KeyPassword = TestCerts::kKeyPassword;
       },
       ""},
  };
  for (const Case& c : cases) {
    // Built anew for each row, so that one row's change does not reach the next.
    Settings s = Client();
    c.change(s);
    const std::vector<std::string> problems = Check(s, "l.tls");
    if (c.want.empty()) {
      EXPECT_TRUE(problems.empty()) << c.what << ": " << (problems.empty() ? "" : problems[0]);
    } else {
      // Exactly one problem is allowed: an unreadable certificate, for example, must not bring a
      // second complaint that the key does not match it. The assertion also guards the index
      // below.
      ASSERT_EQ(problems.size(), 1u) << c.what;
      EXPECT_NE(problems[0].find(c.want), std::string::npos) << c.what << ": " << problems[0];
    }
  }
}

TEST_F(TlsFilesTest, MaterialHoldsTheDecryptedKeyOfTheCertificate) {
  Settings s = Client();
  s.Key = P("client-encrypted.key");
  s.KeyPassword = TestCerts::kKeyPassword;
  auto m = LoadMaterial(s, "l.tls");
  ASSERT_TRUE(m.ok()) << m.status().message();
  EXPECT_NE(m->ca.find("BEGIN CERTIFICATE"), std::string::npos);
  // An encrypted PEM key carries the word ENCRYPTED in its header lines, so its absence shows that
  // the password has been taken off.
  EXPECT_EQ(m->key.find("ENCRYPTED"), std::string::npos) << "the key stays encrypted";
  // The key reads without a password and belongs to the certificate.
  std::unique_ptr<BIO, decltype(&BIO_free)> kb(BIO_new_mem_buf(m->key.data(), static_cast<int>(m->key.size())),
                                               &BIO_free);
  // With neither callback nor password, OpenSSL would ask at the terminal for the password of an
  // encrypted key; a plain key is read directly. The memory BIO does not copy its input, so m has
  // to outlive kb, and likewise cb below.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(PEM_read_bio_PrivateKey(kb.get(), nullptr, nullptr, nullptr),
                                                          &EVP_PKEY_free);
  ASSERT_TRUE(key);
  std::unique_ptr<BIO, decltype(&BIO_free)> cb(BIO_new_mem_buf(m->cert.data(), static_cast<int>(m->cert.size())),
                                               &BIO_free);
  std::unique_ptr<X509, decltype(&X509_free)> cert(PEM_read_bio_X509(cb.get(), nullptr, nullptr, nullptr), &X509_free);
  ASSERT_TRUE(cert);
  // Compares the public key in the certificate with the loaded private key; 1 means that they
  // belong together.
  EXPECT_EQ(X509_check_private_key(cert.get(), key.get()), 1);

  // No CA file: the system's trust store (here pointed at the test CA).
  s.CA.clear();
  ::setenv("SSL_CERT_FILE", P("other-ca.pem").c_str(), 1);
  // The variable has to be set during this call, since the store is looked up here. It is unset
  // before the assertion below, which could otherwise leave the test with the variable still in
  // place.
  auto sys = LoadMaterial(s, "l.tls");
  ::unsetenv("SSL_CERT_FILE");
  ASSERT_TRUE(sys.ok()) << sys.status().message();
  std::string other;
  {
    // other-ca.pem is a different file from the ca.pem loaded before, so a match cannot come from
    // the earlier material. The comparison below covers the whole file, byte for byte.
    testsupport::Exit e = testsupport::Run({"/bin/cat", P("other-ca.pem")}, {});
    other = e.out;
  }
  EXPECT_EQ(sys->ca, other);
}

TEST_F(TlsFilesTest, DescribeMasksTheKeyPassword) {
  Settings s = Client();
  s.KeyPassword = "hunter2";
  const std::string d = Describe(s);
  EXPECT_EQ(d.find("hunter2"), std::string::npos) << d;
  // The mask is checked as well as the missing password, because leaving the field out altogether
  // would satisfy the first check alone.
  EXPECT_NE(d.find("KeyPassword:******"), std::string::npos) << d;
  EXPECT_NE(d.find("CA:" + P("ca.pem")), std::string::npos) << d;
}

// Trial handshakes against real TLS servers presenting each kind of certificate.
TEST_F(TlsFilesTest, ProbeSaysWhyAHandshakeFails) {
  struct Case {
    const char* what;
    std::string cert;                 // the server's
    std::vector<std::string> server;  // more server options
    std::function<void(Settings&)> change;
    Verdict::Kind kind;
    std::string want;  // a part of the reason
  };
  // In openssl s_server, -Verify makes a client certificate mandatory, and -verify_return_error
  // turns a failed verification into a failed handshake. Without the latter the server would carry
  // on, and the row with the untrusted client CA would be accepted.
  const std::vector<std::string> require_cert = {"-Verify", "1", "-verify_return_error", "-CAfile", P("ca.pem")};
  const Case cases[] = {
      {"verified", "server.pem", {}, [](Settings&) {}, Verdict::Kind::kAccepted, ""},
      {"unknown CA",
       "server-other-ca.pem",
       {},
       [](Settings&) {},
       Verdict::Kind::kRefused,
       "the server's certificate is not signed by a trusted CA (issuer CN=udp-driver untrusted CA; trusted: " +
           P("ca.pem") + ")"},
      {"wrong name",
       "server-wrong-name.pem",
       {},
       [](Settings&) {},
       Verdict::Kind::kRefused,
       "the server's certificate is not valid for the name 127.0.0.1 (it is for wrong.example)"},
      {"expired",
       "server-expired.pem",
       {},
       [](Settings&) {},
       Verdict::Kind::kRefused,
       "the server's certificate expired on 2020-01-02 00:00:00 UTC"},
      {"expired, not verified",
       "server-expired.pem",
       {},
       [](Settings& s) { s.InsecureSkipVerify = true; },
       Verdict::Kind::kAccepted,
       ""},
      {"server name given",
       "server.pem",
       {},
       [](Settings& s) { s.ServerName = "localhost"; },
       Verdict::Kind::kAccepted,
       ""},
      {"server name not in the certificate",
       "server.pem",
       {},
       [](Settings& s) { s.ServerName = "broker.example"; },
       Verdict::Kind::kRefused,
       "not valid for the name broker.example (it is for localhost, 127.0.0.1)"},
      {"client certificate required, none set", "server.pem", require_cert,
       [](Settings& s) {
         // Under TLS 1.3 the client can finish its side before the server has judged the client
         // certificate, so a probe that stopped there would miss this refusal.
         s.Cert.clear();
         s.Key.clear();
       },
       Verdict::Kind::kRefused, "the server requires a client certificate and none is configured"},
      {"client certificate required and given", "server.pem", require_cert, [](Settings&) {}, Verdict::Kind::kAccepted,
       ""},
      {"client certificate of a CA the server does not trust", "server.pem", require_cert,
       [](Settings& s) {
         // Certificate and key change together, as a pair that does not match would fail for a
         // different reason than the one wanted here.
         s.Cert = P("client-other-ca.pem");
         s.Key = P("client-other-ca.key");
       },
       Verdict::Kind::kRefused, "the server does not trust the CA of the client certificate"},
  };
  for (const Case& c : cases) {
    // A new server for each row, stopped when the row ends. The server certificates all go with
    // the one server.key, so a row needs to name only the certificate.
    TlsServer server(P(c.cert), P("server.key"), c.server);
    ASSERT_TRUE(server.Start()) << c.what;
    Settings s = Client();
    c.change(s);
    const Verdict v = Probe("127.0.0.1", server.port(), s);
    EXPECT_EQ(v.kind, c.kind) << c.what << ": " << v.reason;
    // An empty text is found at position 0 of any string, so accepted rows put no demand on the
    // reason.
    EXPECT_NE(v.reason.find(c.want), std::string::npos) << c.what << ": " << v.reason;
  }
}

TEST_F(TlsFilesTest, ProbeTellsAPlaintextPortAndAClosedOne) {
  testsupport::TestBroker plain;
  ASSERT_TRUE(plain.Start());
  // The broker accepts the TCP connection but speaks no TLS. That counts as refused, because
  // something answered; the closed port below fails before any handshake and counts as
  // unreachable.
  Verdict v = Probe("127.0.0.1", plain.port(), Client());
  EXPECT_EQ(v.kind, Verdict::Kind::kRefused) << v.reason;
  EXPECT_NE(v.reason.find("the server did not answer the TLS handshake (is the port a plaintext one?)"),
            std::string::npos)
      << v.reason;

  const int closed = testsupport::FreeTcpPort();
  v = Probe("127.0.0.1", closed, Client());
  EXPECT_EQ(v.kind, Verdict::Kind::kUnreachable) << v.reason;
  EXPECT_NE(v.reason.find("Connection refused"), std::string::npos) << v.reason;
}

TEST_F(TlsFilesTest, EmptyCaTrustsTheSystemStore) {
  TlsServer server(P("server.pem"), P("server.key"));
  ASSERT_TRUE(server.Start());
  Settings s = Client();
  s.CA.clear();
  ::setenv("SSL_CERT_FILE", P("ca.pem").c_str(), 1);
  // Server and settings stay the same for both probes and only the variable changes, so the trust
  // store must be read anew for each one. A store kept from the first call would accept the second
  // as well.
  const Verdict trusted = Probe("127.0.0.1", server.port(), s);
  ::setenv("SSL_CERT_FILE", P("other-ca.pem").c_str(), 1);
  const Verdict other = Probe("127.0.0.1", server.port(), s);
  ::unsetenv("SSL_CERT_FILE");
  EXPECT_EQ(trusted.kind, Verdict::Kind::kAccepted) << trusted.reason;
  EXPECT_EQ(other.kind, Verdict::Kind::kRefused);
  EXPECT_NE(other.reason.find("trusted: the system's trust store"), std::string::npos) << other.reason;
}

TEST(TlsCountTest, RefusalsAreCountedPerLink) {
  // The counts belong to the process and other code may already have raised them, so the test
  // compares differences and not totals.
  const auto before = Refusals();
  CountRefusal("mqtt");
  CountRefusal("mqtt");
  CountRefusal("driver_manager");
  auto after = Refusals();
  // A link without refusals may have no entry yet, and a missing one counts as 0.
  const auto at = [](const std::map<std::string, uint64_t>& m, const char* k) {
    auto it = m.find(k);
    return it == m.end() ? uint64_t{0} : it->second;
  };
  EXPECT_EQ(at(after, "mqtt") - at(before, "mqtt"), 2u);
  EXPECT_EQ(at(after, "driver_manager") - at(before, "driver_manager"), 1u);
  EXPECT_EQ(at(after, "rabbit"), at(before, "rabbit"));
}

TEST(TlsNameTest, ServerNameOrHost) {
  Settings s;
  // With ServerName empty, the host dialled is the name to verify.
  EXPECT_EQ(NameToVerify(s, "10.0.0.5"), "10.0.0.5");
  s.ServerName = "broker.plant";
  EXPECT_EQ(NameToVerify(s, "10.0.0.5"), "broker.plant");
  EXPECT_TRUE(IsIpAddress("127.0.0.1"));
  EXPECT_TRUE(IsIpAddress("::1"));
  // The bracketed form, as written in URLs, counts as an address too.
  EXPECT_TRUE(IsIpAddress("[::1]"));
  EXPECT_FALSE(IsIpAddress("localhost"));
  // Some older address parsers take three parts as a shortened IPv4 address; here it must count as
  // a name.
  EXPECT_FALSE(IsIpAddress("1.2.3"));
}

}  // namespace
}  // namespace tls
