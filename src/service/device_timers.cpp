/*
 * Runs a device's configured timer scripts on their schedules. New builds one engine instance per
 * usable timer: it compiles the script, runs its top level, keeps its `handler` function and
 * resolves the device address. Start then hands each built timer to the millisecond timers or the
 * cron scheduler, whose jobs take the timer's `running` mutex and call Run. Run calls RunOnce,
 * which invokes the handler with a client and a device object, and records the outcome in the
 * metrics. From the script, client.send leads back to Send and the resolved address.
 */
#include "service/device_timers.h"

#include <fmt/format.h>
#include <quickjs.h>

#include <mutex>
#include <new>
#include <optional>

#include "core/text.h"
#include "logger/logger.h"
#include "scriptenv/native.h"
#include "scriptenv/opaque.h"
#include "scriptenv/vm.h"
#include "sdk/metrics/metrics.h"
#include "sdk/driver/config.h"
#include "service/script_send.h"
#include "service/script_vm.h"
#include "service/udp_socket.h"

namespace service {
namespace {

// Where a timer's client.send goes: the device, from the local address if any.
struct Target {
  // Empty when no local host and port are configured; Send then passes a null local address.
  std::optional<UdpAddress> local;
  UdpAddress remote;
};

// client.send(data): one datagram to the device; failures are thrown.
JSValue Send(JSContext* ctx, JSValueConst, int argc, JSValueConst* argv, int, JSValue* data) {
  // data[0] is the holder object that NewClient bound to this function.
  const Target* t = scriptenv::Opaque<Target>::Get(data[0]);
  return SendBuffer(ctx, t->local ? &*t->local : nullptr, t->remote, argc > 0 ? argv[0] : JS_UNDEFINED);
}

}  // namespace

struct DeviceTimers::TimerVM {
  std::string name;
  std::unique_ptr<scriptenv::Vm> vm;
  scriptenv::Value handler;
  scriptenv::Value client;  // made at the first run
  scriptenv::Value device;
  Target target;
  std::mutex running;  // held for a run: one run at a time in this instance

  // Script values must be released while the engine instance in `vm` still exists. Declaring them
  // after `vm` gives the same order, so keep both when adding a value.
  ~TimerVM() {
    handler.reset();
    client.reset();
    device.reset();
  }

  // Yields a timer only when every step succeeds; an early return drops the half-built one
  // together with its engine instance.
  static core::Result<std::shared_ptr<TimerVM>> Build(const std::string& tableId, const model::Device& d,
                                                      const model::TimerConfig& tc) {
    // The program name joins table, device and timer: table "t1", device "d7" and timer "poll"
    // give "t1-d7-timer-poll".
    auto pg = CompileProgram(tc.Script, fmt::format("{}-{}-timer-{}", tableId, d.Id, tc.Name));
    if (!pg.ok()) return core::Errorf("编译脚本失败, {}", pg.status());
    auto vm = scriptenv::GetVm();
    if (!vm.ok()) return core::Errorf("创建脚本执行器失败, {}", vm.status());
    auto t = std::make_shared<TimerVM>();
    t->name = tc.Name;
    t->vm = std::move(*vm);
    JSContext* ctx = t->vm->ctx();
    const Program& p = **pg;
    {
      // The top level runs during the driver start: bounded like a run.
      const auto limit = sdk::Cfg().Script.TimerTimeout;
      std::optional<scriptenv::RunDeadline> deadline;
      // A limit of zero or less means no deadline. The deadline ends with this block, so it covers
      // only the loading and the top level.
      if (limit > core::Duration::zero()) deadline.emplace(*t->vm->runtime(), limit);
      JSValue fn = JS_ReadObject(ctx, p.bytecode.data(), p.bytecode.size(), JS_READ_OBJ_BYTECODE);
      // JS_EvalFunction consumes `fn`, so only the result is freed below. A failed read skips the
      // evaluation and reaches the same exception check.
      JSValue r = JS_IsException(fn) ? fn : JS_EvalFunction(ctx, fn);
      if (JS_IsException(r)) return core::Errorf("编译脚本失败: {}", t->vm->TakeException());
      JS_FreeValue(ctx, r);
    }
    JSValue global = JS_GetGlobalObject(ctx);
    // Looked up as a property of the global object: a top-level function declaration is found, a
    // `const` or `let` binding is not.
    t->handler = scriptenv::Value(ctx, JS_GetPropertyStr(ctx, global, "handler"));
    JS_FreeValue(ctx, global);
    if (!JS_IsFunction(ctx, t->handler.get())) return core::Error("脚本中没有找到 handler 函数");

    const model::DeviceSettings& s = d.Config.Settings;
    // The local address is optional: an empty host or a port of 0 leaves it unset, while a
    // configured pair that does not resolve fails the build.
    if (!core::TrimSpace(s.LocalHost).empty() && s.LocalPort > 0) {
      auto l = ResolveUdp(s.LocalHost, s.LocalPort);
      if (!l.ok()) return core::Errorf("无效的本地地址或端口, {}", l.status());
      t->target.local = *l;
    }
    if (core::TrimSpace(s.Host).empty() || s.Port <= 0) return core::Error("设备未配置目标主机地址或端口号");
    auto remote = ResolveUdp(std::string(core::TrimSpace(s.Host)), s.Port);
    if (!remote.ok()) return core::Errorf("无效的目标主机地址或端口端口, {}", remote.status());
    t->target.remote = *remote;

    JSValue dev = JS_NewObject(ctx);
    // JS_SetPropertyStr takes over the value it is given, so the strings made here need no
    // release.
    JS_SetPropertyStr(ctx, dev, "tableId", JS_NewStringLen(ctx, tableId.data(), tableId.size()));
    JS_SetPropertyStr(ctx, dev, "id", JS_NewStringLen(ctx, d.Id.data(), d.Id.size()));
    JS_SetPropertyStr(ctx, dev, "host", JS_NewStringLen(ctx, s.Host.data(), s.Host.size()));
    JS_SetPropertyStr(ctx, dev, "port", JS_NewInt64(ctx, s.Port));
    t->device = scriptenv::Value(ctx, dev);
    return t;
  }

  JSValue NewClient() {
    JSContext* ctx = vm->ctx();
    JSValue c = JS_NewObject(ctx);
    JSValue holder = scriptenv::Opaque<Target>::New(ctx, "TimerTarget", target);
    JS_SetPropertyStr(ctx, c, "send", JS_NewCFunctionData(ctx, scriptenv::NativeData<Send>, 1, 0, 1, &holder));
    // The function holds its own reference to its data, so the local one is dropped here.
    JS_FreeValue(ctx, holder);
    return c;
  }

  // One run; the caller holds `running`. A failure, the time limit and
  // running out of memory included, is logged; nothing escapes to the
  // scheduler thread.
  void Run(const logger::Logger& log) {
    const auto began = std::chrono::steady_clock::now();
    // Stays kFailed when RunOnce throws, so such a run is still counted.
    metrics::RunOutcome outcome = metrics::RunOutcome::kFailed;
    try {
      outcome = RunOnce(log);
    } catch (const std::bad_alloc&) {
      log.Errorf("执行定时器 '{}' 失败, 内存不足", name);
    } catch (const std::exception& e) {
      log.Errorf("执行定时器 '{}' 失败, {}", name, e.what());
    }
    auto& m = metrics::Metrics::Get();
    m.ScriptRun(metrics::ScriptKind::kTimer, outcome, std::chrono::steady_clock::now() - began);
    m.TimerRun(outcome == metrics::RunOutcome::kOk        ? metrics::TimerOutcome::kOk
               : outcome == metrics::RunOutcome::kTimeout ? metrics::TimerOutcome::kTimeout
                                                          : metrics::TimerOutcome::kFailed);
  }

  metrics::RunOutcome RunOnce(const logger::Logger& log) {
    if (log.IsLevelEnabled(logger::DebugLevel)) log.Debugf("执行定时器 '{}'", name);
    scriptenv::Runtime& rt = *vm->runtime();
    rt.Enter();  // runs come from different threads
    const auto limit = sdk::Cfg().Script.TimerTimeout;
    std::optional<scriptenv::RunDeadline> deadline;
    if (limit > core::Duration::zero()) deadline.emplace(rt, limit);
    JSContext* ctx = vm->ctx();
    // Made once and reused, so properties a script sets on `client` are still there at its next
    // run.
    if (JS_IsUndefined(client.get())) client = scriptenv::Value(ctx, NewClient());
    JSValueConst args[2] = {client.get(), device.get()};
    JSValue r = JS_Call(ctx, handler.get(), JS_UNDEFINED, 2, args);
    if (JS_IsException(r)) {
      // Hitting the time limit also surfaces as an exception; this flag is what separates kTimeout
      // from kFailed.
      const bool timedOut = rt.TimedOut();
      log.Errorf("执行定时器 '{}' 失败, {}", name, vm->TakeException());
      return timedOut ? metrics::RunOutcome::kTimeout : metrics::RunOutcome::kFailed;
    }
    JS_FreeValue(ctx, r);
    if (log.IsLevelEnabled(logger::DebugLevel)) log.Debugf("执行定时器 '{}' 成功", name);
    return metrics::RunOutcome::kOk;
  }
};

std::unique_ptr<DeviceTimers> DeviceTimers::New(const std::string& tableId, const model::Device& device,
                                                const std::string& project, const std::string& group) {
  std::unique_ptr<DeviceTimers> s(new DeviceTimers());
  s->loggerCtx_ = logger::NewPGTMContext(core::Context::Background(), project, group, tableId, "定时器");
  s->deviceConf_ = device;
  s->tableId_ = tableId;
  s->deviceId_ = device.Id;
  const logger::Logger log = logger::WithContext(s->loggerCtx_);
  const auto& defs = device.Config.Settings.Timers;
  // Slots match the configured timers by index, and a timer that is disabled, incomplete or fails
  // to build leaves a null slot. With the second of three disabled, slots 0 and 2 are filled.
  // Start relies on this to pair slot and settings.
  s->timers_.resize(defs.size());
  for (size_t i = 0; i < defs.size(); ++i) {
    const model::TimerConfig& tc = defs[i];
    if (!tc.Enabled) {
      log.Infof("定时器 '{}' 未启用", tc.Name);
    } else if (core::TrimSpace(tc.Script).empty()) {
      log.Warnf("定时器 '{}' 已启用, 但没有配置脚本, 不启用", tc.Name);
    } else if (core::TrimSpace(tc.Cron).empty()) {
      log.Warnf("定时器 '{}' 已启用, 但没有配置执行周期, 不启用", tc.Name);
    } else {
      auto t = TimerVM::Build(tableId, device, tc);
      if (t.ok()) {
        s->timers_[i] = std::move(*t);
      } else {
        log.Warnf("初始化定时器 '{}' 失败, {:+}", tc.Name, t.status());
      }
    }
  }
  return s;
}

DeviceTimers::~DeviceTimers() { (void)Stop(); }

// A timer whose schedule cannot be parsed or registered is logged and passed over; the others
// still start and the status stays Ok.
core::Status DeviceTimers::Start() {
  const logger::Logger log = logger::WithContext(loggerCtx_);
  if (timers_.empty()) {
    log.Infof("未配置定器时或所有定时器未启用或配置无效");
    return core::Status::Ok();
  }
  const auto& defs = deviceConf_.Config.Settings.Timers;
  for (size_t i = 0; i < timers_.size(); ++i) {
    if (!timers_[i]) continue;
    const model::TimerConfig& tc = defs[i];
    std::shared_ptr<TimerVM> t = timers_[i];
    auto schedule = jobtimer::parseTimer(tc.Cron);
    if (!schedule.ok()) {
      log.Errorf("解析定时器 '{}' 的执行周期 '{}' 失败, {:+}", tc.Name, tc.Cron, schedule.status());
      continue;
    }
    if (schedule->isMs) {
      // The job shares ownership of the timer, so the instance outlives the slot if need be. It
      // waits for `running`, so an overlapping firing is delayed, not dropped.
      auto job = customTimers_.AddFunc(std::chrono::milliseconds(schedule->ms), [t, log] {
        std::lock_guard lk(t->running);
        t->Run(log);
      });
      if (!job.ok()) log.Errorf("启动定时器 '{}' 失败, {:+}", tc.Name, job.status());
      continue;
    }
    auto id = cronInst_.AddJob(tc.Cron, [t, log] {
      // Cron firings never wait. If a run begun at 0 s lasts 12 s on a 5 s schedule, firings
      // arriving at 5 s and 10 s are counted as skipped, and the one at 15 s runs.
      std::unique_lock lk(t->running, std::try_to_lock);
      if (!lk.owns_lock()) {
        metrics::Metrics::Get().TimerRun(metrics::TimerOutcome::kSkipped);
        log.Debugf("定时器 '{}' 上一次执行尚未结束, 跳过本次执行", t->name);
        return;
      }
      t->Run(log);
    });
    if (!id.ok()) {
      log.Errorf("启动定时器 '{}' 失败, {:+}", tc.Name, id.status());
      continue;
    }
    log.Infof("启动定时器 '{}' 成功, 执行周期 '{}'", tc.Name, tc.Cron);
  }
  cronInst_.Start();
  return core::Status::Ok();
}

core::Status DeviceTimers::Stop() {
  // Both schedulers are shut down before the interrupts, which are meant for runs already under
  // way.
  cronInst_.Stop();
  customTimers_.Clear();
  // A run still going ends at its next interrupt check or wake-up of a sleep.
  for (const auto& t : timers_) {
    // Done without taking `running`: a run in progress holds it, and waiting would mean sitting
    // out the very run to be cut short.
    if (t) t->vm->runtime()->Interrupt();
  }
  return core::Status::Ok();
}

}  // namespace service
