// Script engine instances: creation cost, first use of the libraries, memory
// of an idle instance, and handler calls of a typical parse script.
#include <benchmark/benchmark.h>

#include "scriptenv/buffer.h"
#include "scriptenv/builtins.h"
#include "scriptenv/vm.h"

namespace {

// GetVm is called without a runtime here, and vm goes out of scope at the end of each pass, so the
// time covers tearing the instance down as well as creating it.
void BM_FreshRuntimeAndInstance(benchmark::State& state) {
  for (auto _ : state) {
    auto vm = scriptenv::GetVm();
    benchmark::DoNotOptimize(vm.ok());
  }
}
BENCHMARK(BM_FreshRuntimeAndInstance)->Unit(benchmark::kMicrosecond);

void BM_InstanceOnSharedRuntime(benchmark::State& state) {
  // Made before the timed loop, so the cost of the runtime stays out of the figure; it also
  // outlives every instance created on it.
  auto rt = scriptenv::Runtime::New();
  for (auto _ : state) {
    auto vm = scriptenv::GetVm(rt);
    benchmark::DoNotOptimize(vm.ok());
  }
}
BENCHMARK(BM_InstanceOnSharedRuntime)->Unit(benchmark::kMicrosecond);

void BM_InstanceUsingAllLibraries(benchmark::State& state) {
  for (auto _ : state) {
    auto vm = scriptenv::GetVm();
    // Naming a global is what counts as its first use, so each pass needs a new instance; the
    // array has seven entries, one per library.
    auto r = (*vm)->Eval("[bcd, lodash, cryptoJs, moment, xmlJs, formulajsformulajs, iconvLite].length", "b.js");
    benchmark::DoNotOptimize(r.ok());
  }
}
BENCHMARK(BM_InstanceUsingAllLibraries)->Unit(benchmark::kMillisecond);

// Memory of idle instances on one runtime, as the engine counts it.
void BM_MemoryPerIdleInstance(benchmark::State& state) {
  for (auto _ : state) {
    auto rt = scriptenv::Runtime::New();
    // Read after the runtime exists, so its own baseline drops out of the difference.
    const size_t before = rt->Bytes();
    std::vector<std::unique_ptr<scriptenv::Vm>> vms;
    // The vector keeps all 100 instances alive until the second reading; a temporary would be gone
    // before it was counted.
    for (int i = 0; i < 100; ++i) vms.push_back(std::move(*scriptenv::GetVm(rt)));
    const size_t after = rt->Bytes();
    // Growth of 5,000,000 bytes would give 50,000 per instance. The counter is assigned, not
    // summed, so the last pass's value is the one reported.
    state.counters["bytes_per_instance"] = static_cast<double>(after - before) / 100.0;
    vms.clear();
  }
}
BENCHMARK(BM_MemoryPerIdleInstance)->Iterations(3)->Unit(benchmark::kMillisecond);

// handler(client, data) of a typical parse script on a 32-byte datagram.
void BM_ParseHandlerCall(benchmark::State& state) {
  auto vm = std::move(*scriptenv::GetVm());
  // Top-level var and function declarations become properties of the global object, which the Get
  // calls below rely on; let or const would not. For these bytes temp is 0x0708 / 10 = 180, hum is
  // 0x090a / 10 = 231.4, and flag is false because data[14] is 15.
  auto setup = vm->Eval(R"(
    var datagram = Buffer.from('0102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f20', 'hex');
    function handler(client, data) {
      if (data.length < 32) return [];
      return [{ID: data.toString('hex', 0, 6), time: 0,
               values: {temp: data.readInt16BE(6) / 10, hum: data.readUInt16BE(8) / 10,
                        volt: data.readUInt32LE(10), flag: data[14] === 1}}];
    })",
                        "parse.js");
  const scriptenv::Value global = vm->realm().Global();
  const scriptenv::Value handler = global.Get("handler");
  const scriptenv::Value data = global.Get("datagram");
  const scriptenv::Value no_client = vm->realm().Undefined();
  const scriptenv::Ref args[2] = {no_client, data};
  for (auto _ : state) {
    const scriptenv::Value r = handler.Call(args);
    benchmark::DoNotOptimize(r.IsException());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ParseHandlerCall);

// The same with the datagram turned into a new Buffer for every call, as the
// receive path does.
void BM_ParseHandlerCallWithBuffer(benchmark::State& state) {
  auto vm = std::move(*scriptenv::GetVm());
  auto setup = vm->Eval(R"(
    function handler(client, data) {
      if (data.length < 32) return [];
      return [{ID: data.toString('hex', 0, 6), time: 0,
               values: {temp: data.readInt16BE(6) / 10, hum: data.readUInt16BE(8) / 10,
                        volt: data.readUInt32LE(10), flag: data[14] === 1}}];
    })",
                        "parse.js");
  const scriptenv::Realm realm = vm->realm();
  const scriptenv::Value handler = realm.Global().Get("handler");
  std::vector<uint8_t> datagram(32);
  // Gives bytes 1 to 32, the same datagram as the hex text in BM_ParseHandlerCall, so the two
  // timings differ by the Buffer creation.
  for (size_t i = 0; i < datagram.size(); ++i) datagram[i] = static_cast<uint8_t>(i + 1);
  const scriptenv::Value no_client = realm.Undefined();
  for (auto _ : state) {
    auto data = scriptenv::BytesToBuffer(realm, datagram);
    // Rebuilt on every pass because it refers to that pass's Buffer; data is declared first and so
    // outlives both the array and the call.
    const scriptenv::Ref args[2] = {no_client, *data};
    const scriptenv::Value r = handler.Call(args);
    benchmark::DoNotOptimize(r.IsException());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ParseHandlerCallWithBuffer);

}  // namespace

BENCHMARK_MAIN();
