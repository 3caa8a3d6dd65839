// Kafka's TLS and SASL keys. librdkafka's mock cluster speaks neither TLS nor
// SASL: every key is checked against the client's own settings, and a TLS
// client meets the mock's plaintext listener.
#include <gtest/gtest.h>
#include <librdkafka/rdkafka.h>
// The mock cluster header needs rdkafka.h first.
#include <librdkafka/rdkafka_mock.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/unique_handle.h"
#include "logger/memory_sink.h"
#include "sdk/mq/kafka.h"
#include "sdk/tls/probe.h"
#include "support/tls_files.h"

namespace mq {
namespace {

using Settings = std::vector<std::pair<std::string, std::string>>;
using ConfHandle = core::UniqueHandle<rd_kafka_conf_t, rd_kafka_conf_destroy>;

// Each row edits a fresh KafkaConfig through set, and KafkaSecurity must return exactly the pairs
// in want. Settings is a vector, so a missing pair, a surplus pair or a different order fails the
// row.
TEST(KafkaSecurityTest, EveryKeyBecomesTheClientsSetting) {
  struct Case {
    const char* what;
    std::function<void(KafkaConfig&)> set;
    Settings want;
  };
  const Case cases[] = {
      {"neither: the client's plaintext default", [](KafkaConfig&) {}, {}},
      {"TLS with every file",
       [](KafkaConfig& c) {
         c.Tls.Enable = true;
         c.Tls.CA = "/etc/ca.pem";
         c.Tls.Cert = "/etc/c.pem";
         c.Tls.Key = "/etc/c.key";
         c.Tls.KeyPassword = "kp";
       },
       {{"security.protocol", "SSL"},
        {"ssl.ca.location", "/etc/ca.pem"},
        {"ssl.certificate.location", "/etc/c.pem"},
        {"ssl.key.location", "/etc/c.key"},
        {"ssl.key.password", "kp"},
        {"enable.ssl.certificate.verification", "true"},
        {"ssl.endpoint.identification.algorithm", "https"}}},
      {"TLS with the system's trust store, not verified",
       [](KafkaConfig& c) {
         // No CA is given, so want holds no ssl.ca.location. InsecureSkipVerify shows in two
         // settings: verification becomes false and the endpoint algorithm becomes none.
         c.Tls.Enable = true;
         c.Tls.InsecureSkipVerify = true;
       },
       {{"security.protocol", "SSL"},
        {"enable.ssl.certificate.verification", "false"},
        {"ssl.endpoint.identification.algorithm", "none"}}},
      {"SASL alone",
       [](KafkaConfig& c) {
         // Tls.Enable is left alone, so a mechanism by itself selects SASL_PLAINTEXT; the next row
         // adds TLS and gets SASL_SSL.
         c.Sasl.Mechanism = "SCRAM-SHA-256";
         c.Sasl.Username = "u";
         c.Sasl.Password = "p";
       },
       {{"security.protocol", "SASL_PLAINTEXT"},
        {"sasl.mechanism", "SCRAM-SHA-256"},
        {"sasl.username", "u"},
        {"sasl.password", "p"}}},
      {"SASL over TLS",
       [](KafkaConfig& c) {
         c.Tls.Enable = true;
         c.Tls.CA = "/etc/ca.pem";
         c.Sasl.Mechanism = "SCRAM-SHA-512";
         c.Sasl.Username = "u";
         c.Sasl.Password = "p";
       },
       {{"security.protocol", "SASL_SSL"},
        {"ssl.ca.location", "/etc/ca.pem"},
        {"enable.ssl.certificate.verification", "true"},
        {"ssl.endpoint.identification.algorithm", "https"},
        {"sasl.mechanism", "SCRAM-SHA-512"},
        {"sasl.username", "u"},
        {"sasl.password", "p"}}},
      {"a TLS block that is off changes nothing",
       [](KafkaConfig& c) {
         // Both fields are filled in but Enable is not set, so want stays empty: Enable alone
         // decides whether the block counts.
         c.Tls.CA = "/etc/ca.pem";
         c.Tls.InsecureSkipVerify = true;
       },
       {}},
  };
  for (const Case& c : cases) {
    KafkaConfig cfg;
    c.set(cfg);
    const Settings got = KafkaSecurity(cfg);
    EXPECT_EQ(got, c.want) << c.what;
    // The client of this machine knows every setting and takes every value
    // (SCRAM and TLS are built in).
    ConfHandle conf(rd_kafka_conf_new());
    for (const auto& [name, value] : got) {
      // librdkafka writes its reason for refusing a name or value here, and the failure message
      // prints it.
      char err[512];
      EXPECT_EQ(rd_kafka_conf_set(conf.get(), name.c_str(), value.c_str(), err, sizeof err), RD_KAFKA_CONF_OK)
          << c.what << ": " << name << ": " << err;
    }
  }
  char features[512];
  // In and out parameter: the call reads the buffer's capacity from it and writes the value's
  // length back.
  size_t size = sizeof features;
  ConfHandle conf(rd_kafka_conf_new());
  ASSERT_EQ(rd_kafka_conf_get(conf.get(), "builtin.features", features, &size), RD_KAFKA_CONF_OK);
  // The property is one comma-separated text, so a substring search is enough to find each
  // feature.
  for (const char* f : {"ssl", "sasl_plain", "sasl_scram"}) {
    EXPECT_NE(std::string(features).find(f), std::string::npos) << features;
  }
}

// Runs each test against its own one-broker mock cluster and catches log records in memory, so
// that a failed start can be judged by its status and by what was logged.
class KafkaHandshakeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char err[256];
    rd_kafka_conf_t* conf = rd_kafka_conf_new();
    rd_kafka_conf_set(conf, "log_level", "2", err, sizeof err);
    // A successful rd_kafka_new takes ownership of conf, so conf has no handle of its own.
    rk_.reset(rd_kafka_new(RD_KAFKA_PRODUCER, conf, err, sizeof err));
    ASSERT_TRUE(rk_);
    cluster_.reset(rd_kafka_mock_cluster_new(rk_.get(), 1));
    ASSERT_TRUE(cluster_);
    logger::SetDefault(logger::testing::MakeLogger(sink_, true, {}, logger::InfoLevel));
  }
  void TearDown() override { logger::SetDefault(saved_); }
  std::string bootstrap() const { return rd_kafka_mock_cluster_bootstraps(cluster_.get()); }
  // Counts records, not occurrences: a record holding the text twice adds one.
  int Logged(const std::string& text) {
    int n = 0;
    for (const auto& r : sink_->records()) n += r.find(text) != std::string::npos ? 1 : 0;
    return n;
  }

  // The mock cluster lives inside this client instance. Members are destroyed in reverse order, so
  // keeping rk_ above cluster_ takes the cluster down first.
  core::UniqueHandle<rd_kafka_t, rd_kafka_destroy> rk_;
  core::UniqueHandle<rd_kafka_mock_cluster_t, rd_kafka_mock_cluster_destroy> cluster_;
  std::shared_ptr<logger::testing::MemorySink> sink_ = std::make_shared<logger::testing::MemorySink>();
  // Initialised when the fixture is constructed, before SetUp replaces the default logger, so
  // TearDown puts the earlier one back.
  logger::Logger saved_ = logger::Default();
};

TEST_F(KafkaHandshakeTest, TlsClientAgainstAPlaintextListenerFailsTheStartWithTheReason) {
  const testsupport::TestCerts certs;
  ASSERT_TRUE(certs.made());
  KafkaConfig cfg;
  cfg.Brokers = {bootstrap()};
  cfg.Tls.Enable = true;
  cfg.Tls.CA = certs.Path("ca.pem");
  // Read before the start because the check at the end is on growth: other tests in the program
  // may already have raised the count, and one start may add more than one.
  const auto before = tls::Refusals()["kafka"];
  auto conn = NewKafkaClient(cfg);
  ASSERT_FALSE(conn.ok());
  EXPECT_EQ(conn.status().message(), "创建kafka客户端错误:Kafka TLS 握手失败: " + bootstrap() +
                                         ": the server did not answer the TLS handshake (is the port a plaintext "
                                         "one?)");
  EXPECT_GE(tls::Refusals()["kafka"], before + 1);
}

TEST_F(KafkaHandshakeTest, SaslLoginThatTheBrokerCannotServeFailsTheStart) {
  KafkaConfig cfg;
  cfg.Brokers = {bootstrap()};
  // The mock cannot complete a SASL login, so the start has to fail. TLS stays off, which is also
  // what brings the warning about unencrypted PLAIN checked below.
  cfg.Sasl.Mechanism = "PLAIN";
  cfg.Sasl.Username = "u";
  cfg.Sasl.Password = "sasl-secret-7";
  auto conn = NewKafkaClient(cfg);
  ASSERT_FALSE(conn.ok());
  // rfind with position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(conn.status().message().rfind("创建kafka客户端错误:", 0), 0u) << conn.status().message();
  EXPECT_NE(conn.status().message().find("Kafka SASL 认证失败: "), std::string::npos) << conn.status().message();
  EXPECT_GE(Logged("Kafka SASL 认证失败: "), 1);
  EXPECT_GE(Logged("Kafka SASL PLAIN 未加密"), 1);
  // The password is a distinctive text, so finding it in a captured record could only mean that it
  // was logged.
  for (const auto& r : sink_->records()) EXPECT_EQ(r.find("sasl-secret-7"), std::string::npos) << r;
}

}  // namespace
}  // namespace mq
