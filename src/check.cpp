/*
 * Implements two reports that print to standard output: a dry check of the configuration and a
 * list of component versions. The check loads the configuration from the arguments and the process
 * environment, then runs the service's own port and server option readers on it beside checks of
 * the decoded record. Findings gather in one list, so a single run shows them all; only a failed
 * load ends it early. The return value serves as an exit status.
 */
#include "check.h"

#include <MQTTClient.h>
#include <amqp.h>
#include <fmt/format.h>
#include <google/protobuf/stubs/common.h>
#include <grpcpp/grpcpp.h>
#include <librdkafka/rdkafka.h>

#include <iostream>
#include <memory>

#include "core/text.h"
#include "logger/logger.h"
#include "sdk/driver/config.h"
#include "service/listen_port.h"
#include "service/receive/server.h"
#include "version.h"

namespace entry {
namespace {

// The start-up steps log as they go; a check only wants their verdicts.
class Discard final : public logger::Sink {
 public:
  void Write(std::string_view) noexcept override {}
};

// Error records still pass this level, but they end in Discard, so no log line mixes with the
// report.
logger::Logger Quiet() {
  auto h = std::make_shared<logger::Handler>();
  h->sink = std::make_shared<Discard>();
  h->level = std::make_shared<logger::LevelVar>(logger::Severity::kError);
  return logger::Logger(h, logger::Syslog{});
}

}  // namespace

// Returns 0 when nothing was found, 1 for problems or an unreadable configuration, and 2 when the
// loader itself asks for exit code 2; that message goes to standard error without the "problem:"
// prefix.
int CheckConfiguration(const std::vector<std::string>& args) {
  auto loaded = sdk::Loader::Load(args, sdk::ProcessEnv);
  if (!loaded.ok()) {
    const auto* le = loaded.status().As<sdk::LoadError>();
    if (le != nullptr && le->exit_code == 2) {
      std::cerr << loaded.status().message();
      return 2;
    }
    std::cout << "problem: " << loaded.status().message() << "\n1 problem: the configuration cannot be read\n";
    return 1;
  }
  const sdk::Loader& l = **loaded;
  std::cout << "configuration file: " << l.file() << "\n";
  std::vector<std::string> problems;

  sdk::Config cfg;
  // A failed decode is recorded without stopping, so the checks below still run on whatever cfg
  // holds by then.
  if (auto st = l.Decode(&cfg); !st.ok()) problems.push_back(st.message());
  for (const sdk::UnknownKey& k : l.UnknownKeys()) problems.push_back(sdk::UnknownKeyText(k));
  if (cfg.ServiceID.empty()) {
    problems.push_back("服务id不能为空: set serviceId (in the file, as SERVICEID or with --serviceId)");
  }
  if (cfg.Driver.ID.empty() || cfg.Driver.Name.empty()) {
    problems.push_back("驱动id或name不能为空: set driver.id and driver.name");
  }
  if (auto port = service::ResolveListenPort(Quiet(), sdk::ProcessEnv, l); !port.ok()) {
    problems.push_back(port.status().message() + ": set server.port, or CONFIG_PORT in the environment");
  }
  if (auto options = service::ReadServerOptions(l); !options.ok()) problems.push_back(options.status().message());
  // Compared in lower case, so "MQTT" passes, while the message quotes the text as configured; an
  // empty type is reported too.
  const std::string type = core::AsciiLower(cfg.MQ.Type);
  if (type != "mqtt" && type != "rabbit" && type != "kafka") {
    problems.push_back(fmt::format("未知mq类型: mq.type is '{}'; use mqtt, rabbit or kafka", cfg.MQ.Type));
  }
  if (type == "kafka" && cfg.MQ.Kafka.Brokers.empty()) problems.push_back("kafka地址为空: set mq.kafka.brokers");
  // The port matters only with metrics enabled: 0 and 65535 pass, -1 and 65536 are reported.
  if (cfg.Metrics.Enable && (cfg.Metrics.Port < 0 || cfg.Metrics.Port > 65535)) {
    problems.push_back(fmt::format("metrics.port {} is not a TCP port (0 to 65535)", cfg.Metrics.Port));
  }

  for (const std::string& p : problems) std::cout << "problem: " << p << "\n";
  if (problems.empty()) {
    std::cout << "no problem found (the broker and the driver manager were not contacted)\n";
    return 0;
  }
  std::cout << problems.size() << (problems.size() == 1 ? " problem\n" : " problems\n");
  return 1;
}

void PrintVersions() {
  std::cout << "udp-driver " << udp_driver::kVersion << "\n";
  std::cout << "script engine: QuickJS " << udp_driver::kQuickJsVersion << "\n";
  std::cout << "script libraries: " << udp_driver::kScriptLibraries << "\n";
  std::cout << "gRPC " << grpc::Version() << ", protobuf "
            << google::protobuf::internal::VersionString(GOOGLE_PROTOBUF_VERSION) << "\n";
  const MQTTClient_nameValue* info = MQTTClient_getVersionInfo();
  std::string paho = "unknown";
  // The array ends at an entry with a null name; without a "Version" entry the text stays
  // "unknown".
  for (; info != nullptr && info->name != nullptr; ++info) {
    if (std::string_view(info->name) == "Version") paho = info->value;
  }
  std::cout << "MQTT: Paho C client " << paho << "\n";
  std::cout << "RabbitMQ: rabbitmq-c " << amqp_version() << "\n";
  std::cout << "Kafka: librdkafka " << rd_kafka_version_str() << "\n";
  // The version is packed as major * 10000 + minor * 100 + patch, so 100201 prints as 10.2.1.
  std::cout << "fmt " << FMT_VERSION / 10000 << "." << FMT_VERSION / 100 % 100 << "." << FMT_VERSION % 100 << "\n";
}

}  // namespace entry
