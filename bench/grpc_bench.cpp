// Round trips through the real gRPC connection: the in-process driver-manager
// emulator sends a request down a stream to the client, which calls the real
// UdpDriver and sends the reply back.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include "dm_emulator/emulator.h"
#include "sdk/driver/client.h"
#include "service/fakes.h"
#include "service/udp_driver.h"

namespace {

using namespace std::chrono_literals;

struct Setup {
  std::unique_ptr<dm::Emulator> emu;
  sdk::Config cfg;
  sdk::DeviceTables tables;
  service::testing_fakes::FakeApp app;
  std::shared_ptr<service::UdpDriver> driver = service::NewUDPDriver(0);
  std::unique_ptr<sdk::Client> client;
  Setup() {
    emu = std::move(*dm::Emulator::Start("127.0.0.1:0"));
    cfg.ServiceID = "s1";
    cfg.Project = "p1";
    cfg.Driver = {"d1", "n1"};
    cfg.DriverGrpc = {"127.0.0.1", emu->port(), {10s, 3}, 1s, 60s, 100};
    client = sdk::Client::Start(app, driver, cfg, tables);
    if (!emu->WaitStreams(7, 20s)) std::abort();
  }
};

Setup& S() {
  static Setup* s = new Setup();
  return *s;
}

void RoundTrip(benchmark::State& state, const std::function<core::Result<std::string>()>& send) {
  for (auto _ : state) {
    auto id = send();
    if (!id.ok() || !S().emu->WaitReply(*id, 10s)) {
      state.SkipWithError("no reply");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_SchemaRoundTrip(benchmark::State& state) {
  RoundTrip(state, [] { return S().emu->Schema(); });
}
BENCHMARK(BM_SchemaRoundTrip)->UseRealTime();

// A start request with one table of ten devices: decode, compile the parse
// and command scripts, register the devices, bind the UDP port.
void BM_StartRoundTrip(benchmark::State& state) {
  nlohmann::json devices = nlohmann::json::array();
  for (int i = 0; i < 10; ++i) {
    devices.push_back(
        {{"id", "dev-" + std::to_string(i)}, {"device", {{"settings", {{"customID", "C" + std::to_string(i)}}}}}});
  }
  const nlohmann::json instance = {
      {"device",
       {{"settings",
         {{"parseHandler", "function handler(c, d) { return [{id: 'C0', values: {v: d[0]}}]; }"},
          {"commandHandler", "function handler() { return Buffer.from([1]); }"}}}}},
      {"tables", {{{"id", "t1"}, {"device", {{"tags", {{{"id", "v"}}}}}}, {"devices", devices}}}}};
  const std::string config = instance.dump();
  RoundTrip(state, [&] { return S().emu->StartDriver(config); });
}
BENCHMARK(BM_StartRoundTrip)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
