// Deadlines, interrupts and resource limits of script runs.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "scriptenv/builtins.h"
#include "scriptenv/native.h"
#include "scriptenv/vm.h"
#include "support/gate.h"

namespace scriptenv {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Generous: a stopped run must end long before this, even on a loaded machine.
constexpr auto kUpperBound = 10s;

std::unique_ptr<Vm> NewVm(std::shared_ptr<Runtime> rt) {
  auto vm = GetVm(std::move(rt));
  EXPECT_TRUE(vm.ok()) << vm.status().message();
  return vm.ok() ? std::move(*vm) : nullptr;
}

// `arrived()` in a script: counts the script in at `gate`, which the test
// opened beforehand so that it holds nothing back; the sign that the run is
// under way.
Value Arrived(const Args& args, testsupport::Gate*& gate) {
  gate->Wait();
  return args.realm().Undefined();
}

// A gate (open) that scripts of `vm` arrive at by calling `arrived()`.
void OfferArrival(Vm& vm, testsupport::Gate& gate) {
  gate.Open();
  vm.realm().Global().Set("arrived", NewFunction<testsupport::Gate*, Arrived>(vm.realm(), "Gate", 0, &gate));
}

struct Outcome {
  core::Status status;
  Clock::duration took;
};

Outcome Timed(Vm& vm, const std::string& code) {
  const auto start = Clock::now();
  auto r = vm.Eval(code, "limits.js");
  return {r.status(), Clock::now() - start};
}

TEST(RunLimitsTest, EveryKindOfRunStopsAtItsDeadline) {
  const char* cases[] = {
      "while (true) {}",
      "for (;;) { try { while (true) {} } catch (e) {} }",
      "for (;;) { try { while (true) {} } finally { continue; } }",
      "apilib.SleepMill(60000)",
      "for (;;) { try { apilib.SleepMill(60000) } catch (e) {} }",
      "for (;;) { try { apilib.SleepMill(1) } catch (e) {} }",
      "/(a+)+b/.test('a'.repeat(40))",
  };
  auto rt = Runtime::New();
  ASSERT_TRUE(rt);
  auto vm = NewVm(rt);
  for (const char* code : cases) {
    const RunDeadline guard(*rt, 200ms);
    const Outcome o = Timed(*vm, code);
    EXPECT_EQ(o.status.message(), kRunTimeoutText) << code;
    EXPECT_TRUE(rt->TimedOut()) << code;
    EXPECT_LT(o.took, kUpperBound) << code;
  }
  // The guard is gone: later runs have no deadline and work as before.
  EXPECT_FALSE(rt->Expired());
  const Outcome after = Timed(*vm, "apilib.SleepMill(20); _.sum([1, 2])");
  EXPECT_TRUE(after.status.ok()) << after.status.message();
}

TEST(RunLimitsTest, NewDeadlineForgetsTheEarlierStop) {
  auto rt = Runtime::New();
  auto vm = NewVm(rt);
  {
    const RunDeadline guard(*rt, 50ms);
    EXPECT_EQ(Timed(*vm, "while (true) {}").status.message(), kRunTimeoutText);
  }
  const RunDeadline guard(*rt, 10s);
  EXPECT_FALSE(rt->TimedOut());
  const Outcome o = Timed(*vm, "throw new Error('own failure')");
  EXPECT_EQ(o.status.message(), "Error: own failure");
  EXPECT_FALSE(rt->TimedOut());
}

TEST(RunLimitsTest, AnInnerGuardNeitherEndsNorExtendsTheOuterDeadline) {
  // E.g. an engine made lazily (its top level bounded by a guard of its own)
  // in the middle of a bounded run.
  auto rt = Runtime::New();
  auto vm = NewVm(rt);
  const RunDeadline outer(*rt, 300ms);
  {
    const RunDeadline inner(*rt, 1h);
    const Outcome o = Timed(*vm, "while (true) {}");
    EXPECT_EQ(o.status.message(), kRunTimeoutText);
    EXPECT_LT(o.took, kUpperBound);
  }
  { const RunDeadline inner(*rt, 1h); }
  // The inner guards are gone: the outer deadline still stops this run.
  const Outcome o = Timed(*vm, "while (true) {}");
  EXPECT_EQ(o.status.message(), kRunTimeoutText);
  EXPECT_LT(o.took, kUpperBound);
}

TEST(RunLimitsTest, InterruptFromAnotherThreadStopsTheRun) {
  const char* cases[] = {
      "while (true) {}",
      "apilib.SleepMill(60000)",
      "for (;;) { try { apilib.SleepMill(60000) } catch (e) {} }",
  };
  for (const char* code : cases) {
    auto rt = Runtime::New();
    auto vm = NewVm(rt);
    testsupport::Gate started;
    OfferArrival(*vm, started);
    // The interrupt lands once the run is under way; one that lands before a
    // run stops that run too (below): it stays in force until cleared.
    bool arrived = false;
    std::thread stopper([&] {
      arrived = started.AwaitWaiting(1);
      rt->Interrupt();
    });
    const Outcome o = Timed(*vm, std::string("arrived(); ") + code);
    stopper.join();
    EXPECT_TRUE(arrived) << code;
    EXPECT_EQ(o.status.message(), kRunInterruptedText) << code;
    EXPECT_TRUE(rt->TimedOut()) << code;
    EXPECT_LT(o.took, kUpperBound) << code;
    // Still in force for the next run, until cleared.
    EXPECT_EQ(Timed(*vm, "while (true) {}").status.message(), kRunInterruptedText) << code;
    rt->ClearInterrupt();
    EXPECT_FALSE(rt->TimedOut());
    const Outcome after = Timed(*vm, "1 + 1");
    EXPECT_TRUE(after.status.ok()) << after.status.message();
  }
}

TEST(RunLimitsTest, SleepReturnsEarlyUnderADeadline) {
  auto rt = Runtime::New();
  auto vm = NewVm(rt);
  const RunDeadline guard(*rt, 200ms);
  const Outcome o = Timed(*vm, "apilib.SleepMill(60000); 'slept'");
  EXPECT_EQ(o.status.message(), kRunTimeoutText);
  EXPECT_GE(o.took, 150ms);  // it did wait for the deadline
  EXPECT_LT(o.took, kUpperBound);
}

TEST(RunLimitsTest, ADoneContextStopsTheRun) {
  auto rt = Runtime::New();
  auto vm = NewVm(rt);
  testsupport::Gate started;
  OfferArrival(*vm, started);
  {
    auto [ctx, cancel] = core::Context().ChildFor(200ms);
    const RunDeadline guard(*rt, ctx);
    const Outcome o = Timed(*vm, "apilib.SleepMill(60000)");
    EXPECT_EQ(o.status.message(), kRunTimeoutText);
    EXPECT_LT(o.took, kUpperBound);
    cancel();
  }
  {
    auto [ctx, cancel] = core::Context().Child();
    // Stopped once the run is under way.
    bool arrived = false;
    std::thread canceller([&, &cancel = cancel] {
      arrived = started.AwaitWaiting(1);
      cancel();
    });
    const RunDeadline guard(*rt, ctx);
    const char* code = "arrived(); for (;;) { try { apilib.SleepMill(60000) } catch (e) {} }";
    const Outcome o = Timed(*vm, code);
    canceller.join();
    EXPECT_TRUE(arrived);
    EXPECT_EQ(o.status.message(), kRunInterruptedText);
    EXPECT_LT(o.took, kUpperBound);
  }
  // The shorter of the limit and the context's deadline applies.
  auto [ctx, cancel] = core::Context().ChildFor(1h);
  const RunDeadline guard(*rt, ctx, 100ms);
  EXPECT_EQ(Timed(*vm, "while (true) {}").status.message(), kRunTimeoutText);
  cancel();
}

TEST(RunLimitsTest, ResourceBombsBecomeScriptErrors) {
  const struct {
    const char* code;
    const char* want_prefix;
  } cases[] = {
      {"var a = []; for (;;) a.push(new Array(1e5).fill(1))", "InternalError: out of memory"},
      {"var s = 'x'; for (;;) s = s + s + 'y'", ""},
      {"var b = []; for (;;) b.push(new ArrayBuffer(1 << 20))", ""},
      {"function f(n) { return f(n + 1) + 1 } f(0)", "InternalError: stack overflow"},
      {"JSON.parse('['.repeat(1e6))", ""},
  };
  for (const auto& c : cases) {
    auto rt = Runtime::New(Limits{32u << 20, 256u << 10});
    auto vm = NewVm(rt);
    const RunDeadline guard(*rt, 60s);  // never reached: the limits stop these first
    const Outcome o = Timed(*vm, c.code);
    ASSERT_FALSE(o.status.ok()) << c.code;
    EXPECT_FALSE(rt->TimedOut()) << c.code << ": " << o.status.message();
    EXPECT_EQ(o.status.message().rfind(c.want_prefix, 0), 0u) << c.code << ": " << o.status.message();
    // Once the script lets go of what it holds, the instance works again.
    const Outcome after = Timed(*vm, "a = b = s = undefined; _.sum([2, 3])");
    EXPECT_TRUE(after.status.ok()) << c.code << ": " << after.status.message();
  }
}

TEST(RunLimitsTest, ProcessLimitsApplyToNewRuntimes) {
  const Limits saved = DefaultLimits();
  EXPECT_EQ(saved.memory_bytes, size_t{128} << 20);
  EXPECT_EQ(saved.stack_bytes, size_t{1} << 20);
  SetDefaultLimits(Limits{16u << 20, 1u << 20});
  auto rt = Runtime::New();
  SetDefaultLimits(saved);
  auto vm = NewVm(rt);
  const Outcome o = Timed(*vm, "var a = new ArrayBuffer(24 << 20); a.byteLength");
  const std::string why = o.status.message();
  EXPECT_TRUE(why.rfind("RangeError", 0) == 0 || why.rfind("InternalError", 0) == 0) << why;
  auto roomy = NewVm(Runtime::New());
  EXPECT_TRUE(Timed(*roomy, "new ArrayBuffer(24 << 20).byteLength").status.ok());
}

}  // namespace
}  // namespace scriptenv
