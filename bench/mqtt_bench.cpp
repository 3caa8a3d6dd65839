// Publish rate through the MQTT transport to a local mosquitto.
// MQTT_BENCH_PORT and MQTT_BENCH_PASSWORD name the broker (user admin);
// MQTT_BENCH_TLS=DIR connects over TLS with the certificates of
// scripts/test-certs.sh in DIR (the broker's CA, the client certificate).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "sdk/mq/mq.h"
#include "sdk/mq/mqtt.h"

namespace {

mq::Connection& Conn() {
  static mq::Connection conn = [] {
    mq::MQTTConfig c;
    c.Host = "127.0.0.1";
    c.Port = std::atoi(std::getenv("MQTT_BENCH_PORT") ? std::getenv("MQTT_BENCH_PORT") : "18832");
    c.Username = "admin";
    c.Password = std::getenv("MQTT_BENCH_PASSWORD") ? std::getenv("MQTT_BENCH_PASSWORD") : "";
    if (const char* dir = std::getenv("MQTT_BENCH_TLS"); dir != nullptr && *dir != '\0') {
      c.Tls.Enable = true;
      c.Tls.CA = std::string(dir) + "/ca.pem";
      c.Tls.Cert = std::string(dir) + "/client.pem";
      c.Tls.Key = std::string(dir) + "/client.key";
    }
    auto r = mq::NewMQTTClient(c);
    if (!r.ok()) {
      std::fprintf(stderr, "broker: %s\n", r.status().message().c_str());
      std::exit(1);
    }
    return std::move(*r);
  }();
  return conn;
}

// One data message of a typical size, waiting for each hand-over like point writing does.
void BM_Publish(benchmark::State& state) {
  const std::string body(static_cast<size_t>(state.range(0)), 'x');
  const std::vector<std::string> topic = {"data", "p1", "table-1", "device-42"};
  for (auto _ : state) {
    if (auto st = Conn().mq->Publish(core::Context(), topic, body); !st.ok()) {
      state.SkipWithError(st.message().c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Publish)->Arg(256)->Arg(4096)->Threads(1)->Threads(4)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
