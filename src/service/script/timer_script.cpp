/*
 * Prepares a device timer's script in an engine instance of its own and runs its handler on
 * request. Build compiles the script, runs its top level, resolves the device's address and fills
 * the State; Run then calls RunOnce and turns its result, or a C++ exception, into log lines and
 * metrics. The client and device objects live in the State and go to each run, so what a handler
 * stores on them is there the next time. The caller holds running() around Run, while Interrupt
 * works without it.
 */
#include "service/script/timer_script.h"

#include <fmt/format.h>

#include <chrono>
#include <new>
#include <optional>

#include "core/assign_or_return.h"
#include "scriptenv/builtins.h"
#include "scriptenv/native.h"
#include "scriptenv/program.h"
#include "sdk/metrics/metrics.h"
#include "service/net/device_address.h"
#include "service/net/udp_socket.h"
#include "service/script/script_send.h"

namespace service {
namespace {

// Where a timer's client.send goes: the device, from the local address if any.
struct Target {
  std::optional<UdpAddress> local;
  UdpAddress remote;
};

// client.send(data): one datagram to the device; failures are thrown.
scriptenv::Value Send(const scriptenv::Args& args, Target& t) {
  return SendBuffer(t.local ? &*t.local : nullptr, t.remote, args[0]);
}

// The bound of one run, and of the top level: the timer time limit when positive.
scriptenv::Runtime::Clock::duration RunLimit(core::Duration limit) {
  // A negative limit becomes zero, which RunOnce takes as no deadline: 1500 ms stays 1500 ms in
  // the clock's units, -1 ms becomes zero.
  return limit > core::Duration::zero() ? std::chrono::duration_cast<scriptenv::Runtime::Clock::duration>(limit)
                                        : scriptenv::Runtime::Clock::duration::zero();
}

}  // namespace

struct TimerScript::State {
  std::string name;
  std::unique_ptr<scriptenv::Vm> vm;  // first: its values below go before it
  std::optional<scriptenv::Handler> handler;
  scriptenv::Value client;  // made at the first run
  scriptenv::Value device;
  // Set near the end of Build; NewClient hands it to `send`, so it must be final before the first
  // run.
  Target target;
  scriptenv::Runtime::Clock::duration limit{};  // of a run; zero: none
  core::Mutex running;

  scriptenv::Value NewClient() const {
    const scriptenv::Realm realm = vm->realm();
    scriptenv::Value c = realm.NewObject();
    c.Set("send", scriptenv::NewFunction<Target, Send>(realm, "TimerTarget", 1, target));
    return c;
  }

  metrics::RunOutcome RunOnce(const logger::Logger& log) {
    if (log.IsLevelEnabled(logger::DebugLevel)) log.Debugf("执行定时器 '{}'", name);
    scriptenv::Runtime& rt = *vm->runtime();
    rt.Enter();  // runs come from different threads
    // Optional so that an unbounded run makes no deadline; when made, it lasts until the function
    // returns and so covers making the client as well as the handler call.
    std::optional<scriptenv::RunDeadline> deadline;
    if (limit > limit.zero()) deadline.emplace(rt, limit);
    if (client.IsUndefined()) client = NewClient();
    const scriptenv::Ref args[2] = {client, device};
    auto r = handler->Call(args);
    if (!r.ok()) {
      log.Errorf("执行定时器 '{}' 失败, {}", name, r.status().message());
      // Asked while `deadline` is still in scope, to tell a run stopped by its limit from one that
      // failed by itself.
      return rt.TimedOut() ? metrics::RunOutcome::kTimeout : metrics::RunOutcome::kFailed;
    }
    if (log.IsLevelEnabled(logger::DebugLevel)) log.Debugf("执行定时器 '{}' 成功", name);
    return metrics::RunOutcome::kOk;
  }
};

TimerScript::TimerScript(std::unique_ptr<State> s) : s_(std::move(s)) {}

// Values before the instance they belong to.
TimerScript::~TimerScript() {
  // A Build that fails midway ends here too, with some of these still empty.
  s_->handler.reset();
  s_->client.reset();
  s_->device.reset();
}

core::Result<std::shared_ptr<TimerScript>> TimerScript::Build(const std::string& tableId, const model::Device& d,
                                                              const model::TimerConfig& tc, core::Duration limit) {
  // The program name tells timers apart: table "t1", device "d7" and timer "poll" give
  // "t1-d7-timer-poll".
  auto pg = scriptenv::CompileProgram(tc.Script, fmt::format("{}-{}-timer-{}", tableId, d.Id, tc.Name));
  if (!pg.ok()) return core::Errorf("编译脚本失败, {}", pg.status());
  auto vm = scriptenv::GetVm();
  if (!vm.ok()) return core::Errorf("创建脚本执行器失败, {}", vm.status());
  auto st = std::make_unique<State>();
  st->name = tc.Name;
  st->limit = RunLimit(limit);
  st->vm = std::move(*vm);
  // From here each early return destroys the State through ~TimerScript, which drops the engine
  // values before the instance. `st` is empty after the move, hence the reference `s` below.
  std::shared_ptr<TimerScript> t(new TimerScript(std::move(st)));
  State& s = *t->s_;

  // The top level runs during the driver start: bounded like a run.
  auto handler = scriptenv::Handler::Load(*s.vm, **pg, s.limit);
  if (!handler.ok()) {
    // A missing handler gets a text of its own; other load errors show their details, and a status
    // that carries no LoadError falls back to its plain message.
    const auto* e = handler.status().As<scriptenv::LoadError>();
    if (e != nullptr && e->step() == scriptenv::LoadError::Step::kNoHandler) {
      return core::Error("脚本中没有找到 handler 函数");
    }
    return core::Errorf("编译脚本失败: {}", e != nullptr ? e->Text() : handler.status().message());
  }
  s.handler.emplace(std::move(*handler));

  const model::DeviceSettings& ds = d.Config.Settings;
  ASSIGN_OR_RETURN(DeviceAddress addr,
                   ResolveDeviceAddress(ds, AddressOrder::kLocalFirst, "设备未配置目标主机地址或端口号"));
  s.target = Target{addr.local, addr.target};

  const scriptenv::Realm realm = s.vm->realm();
  s.device = realm.NewObject();
  s.device.Set("tableId", realm.NewString(tableId));
  s.device.Set("id", realm.NewString(d.Id));
  // The script sees the host as configured, not the address it resolved to.
  s.device.Set("host", realm.NewString(ds.Host));
  s.device.Set("port", realm.NewInt(ds.Port));
  return t;
}

const std::string& TimerScript::name() const { return s_->name; }

core::Mutex& TimerScript::running() { return s_->running; }

// Does not take running(): the run to be stopped holds it, so waiting for it would last until that
// run had ended.
void TimerScript::Interrupt() { s_->vm->runtime()->Interrupt(); }

void TimerScript::Run(const logger::Logger& log) {
  const auto began = std::chrono::steady_clock::now();
  // Stays kFailed when RunOnce throws, so the metrics below count that run as a failure.
  metrics::RunOutcome outcome = metrics::RunOutcome::kFailed;
  try {
    outcome = s_->RunOnce(log);
  } catch (const std::bad_alloc&) {
    // Caught ahead of std::exception, its base class, which would otherwise take it and lose the
    // out-of-memory text.
    log.Errorf("执行定时器 '{}' 失败, 内存不足", s_->name);
  } catch (const std::exception& e) {
    log.Errorf("执行定时器 '{}' 失败, {}", s_->name, e.what());
  }
  auto& m = metrics::Metrics::Get();
  // Reached after a caught exception as well, so failed runs are counted and timed like successful
  // ones.
  m.ScriptRun(metrics::ScriptKind::kTimer, outcome, std::chrono::steady_clock::now() - began);
  m.TimerRun(outcome == metrics::RunOutcome::kOk        ? metrics::TimerOutcome::kOk
             : outcome == metrics::RunOutcome::kTimeout ? metrics::TimerOutcome::kTimeout
                                                        : metrics::TimerOutcome::kFailed);
}

}  // namespace service
