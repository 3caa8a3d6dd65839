// A Kafka cluster on loopback for tests and the demo: librdkafka's mock
// cluster, which speaks the real Kafka protocol (produce, fetch, metadata,
// consumer groups with offset commits).
//
//   kafka-mock [--brokers N] [--topic NAME:PARTITIONS]...
//
// Prints "bootstrap: HOST:PORT[,HOST:PORT...]" on one line of standard output
// once the brokers listen, then serves until SIGINT or SIGTERM. Topics not
// created with --topic are created on first use with the cluster's default
// partition count.
#include <librdkafka/rdkafka.h>
// The mock cluster header needs rdkafka.h first.
#include <librdkafka/rdkafka_mock.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/unique_handle.h"

namespace {

using KafkaHandle = core::UniqueHandle<rd_kafka_t, rd_kafka_destroy>;
using ClusterHandle = core::UniqueHandle<rd_kafka_mock_cluster_t, rd_kafka_mock_cluster_destroy>;

constexpr const char* kUsage =
    "usage: kafka-mock [--brokers N] [--topic NAME:PARTITIONS]...\n"
    "  --brokers  brokers of the cluster (default 1)\n"
    "  --topic    a topic to create with that many partitions (others are made on first use)\n"
    "Prints \"bootstrap: 127.0.0.1:PORT\" and serves until SIGINT or SIGTERM.\n";

int Usage() {
  std::fputs(kUsage, stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  int brokers = 1;
  std::vector<std::pair<std::string, int>> topics;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (a == "--brokers" && i + 1 < argc) {
      brokers = std::atoi(argv[++i]);
      if (brokers < 1) return Usage();
    } else if (a == "--topic" && i + 1 < argc) {
      const std::string t = argv[++i];
      const size_t colon = t.rfind(':');
      if (colon == std::string::npos || colon == 0) return Usage();
      const int partitions = std::atoi(t.c_str() + colon + 1);
      if (partitions < 1) return Usage();
      topics.emplace_back(t.substr(0, colon), partitions);
    } else {
      return Usage();
    }
  }

  // Block the signals before any thread starts so that sigwait receives them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  char err[512];
  rd_kafka_conf_t* conf = rd_kafka_conf_new();
  if (rd_kafka_conf_set(conf, "log_level", "3", err, sizeof err) != RD_KAFKA_CONF_OK) {
    std::fprintf(stderr, "kafka-mock: %s\n", err);
    rd_kafka_conf_destroy(conf);
    return 1;
  }
  // The mock cluster needs a client instance for its own bookkeeping.
  KafkaHandle rk(rd_kafka_new(RD_KAFKA_PRODUCER, conf, err, sizeof err));
  if (!rk) {
    rd_kafka_conf_destroy(conf);
    std::fprintf(stderr, "kafka-mock: %s\n", err);
    return 1;
  }
  ClusterHandle cluster(rd_kafka_mock_cluster_new(rk.get(), brokers));
  if (!cluster) {
    std::fprintf(stderr, "kafka-mock: the mock cluster could not be created\n");
    return 1;
  }
  for (const auto& [name, partitions] : topics) {
    if (const rd_kafka_resp_err_t e = rd_kafka_mock_topic_create(cluster.get(), name.c_str(), partitions, 1);
        e != RD_KAFKA_RESP_ERR_NO_ERROR) {
      std::fprintf(stderr, "kafka-mock: topic %s: %s\n", name.c_str(), rd_kafka_err2str(e));
      return 1;
    }
  }
  std::printf("bootstrap: %s\n", rd_kafka_mock_cluster_bootstraps(cluster.get()));
  std::fflush(stdout);

  int sig = 0;
  sigwait(&stop, &sig);
  std::fprintf(stderr, "kafka-mock: stopping on signal %d\n", sig);
  return 0;
}
