/*
 * Runs one command script in an engine instance obtained for that run and hands back the bytes its
 * handler returns. RunCommandScript puts the instance under two stops, the command's context and
 * the CommandRuns set, before any script code loads; then it parses the command's JSON, calls the
 * handler and accepts only a non-empty Buffer. CommandRun enters the runtime in the set that
 * BeginStopping walks. That set and the stop count share one mutex, so a stop can reach runs on
 * other threads.
 */
#include "service/script/command_script.h"

#include <fmt/format.h>

#include <chrono>
#include <span>

#include "scriptenv/buffer.h"
#include "scriptenv/builtins.h"
#include "scriptenv/inspect.h"
#include "scriptenv/native.h"
#include "scriptenv/program.h"
#include "sdk/metrics/metrics.h"
#include "service/net/udp_socket.h"
#include "service/script/script_send.h"

namespace service {
namespace {

// client.send(host, port, data): one datagram from a system-chosen address;
// failures are thrown as exceptions the script may catch.
scriptenv::Value ClientSend(const scriptenv::Args& args) {
  const auto to = SendDestination(args);
  // Without a destination nothing is sent; the script gets the realm's exception as the call's
  // result.
  if (!to) return args.realm().Exception();
  return SendBuffer(nullptr, *to, args[2]);
}

scriptenv::Value NewClient(scriptenv::Realm realm) {
  scriptenv::Value client = realm.NewObject();
  client.Set("send", scriptenv::NewFunction<ClientSend>(realm, "send", 3));
  return client;
}

}  // namespace

// A command run known to its CommandRuns while it lasts.
class CommandRun {
 public:
  // Inserting and testing the count under one lock leaves no gap: a run that enters before
  // BeginStopping is interrupted by its loop, one that enters after it is interrupted here.
  CommandRun(CommandRuns& runs, scriptenv::Runtime& rt) : runs_(runs), rt_(rt) {
    core::MutexLock lk(runs_.mu_);
    runs_.running_.insert(&rt_);
    if (runs_.stopping_ > 0) rt_.Interrupt();
  }
  // Takes the lock BeginStopping holds during its walk, so no interrupt goes through this pointer
  // once the destructor has returned.
  ~CommandRun() {
    core::MutexLock lk(runs_.mu_);
    runs_.running_.erase(&rt_);
  }
  CommandRun(const CommandRun&) = delete;
  CommandRun& operator=(const CommandRun&) = delete;

 private:
  CommandRuns& runs_;
  scriptenv::Runtime& rt_;
};

void CommandRuns::BeginStopping() {
  core::MutexLock lk(mu_);
  // A count, not a flag: with two overlapping stops it goes 1, 2, and the first EndStopping leaves
  // 1, so new runs are still interrupted.
  ++stopping_;
  for (scriptenv::Runtime* rt : running_) rt->Interrupt();
}

void CommandRuns::EndStopping() {
  core::MutexLock lk(mu_);
  // Must pair with an earlier BeginStopping. An extra call would leave -1, and the next
  // BeginStopping would only reach 0, which CommandRun does not treat as stopping.
  --stopping_;
}

core::Result<std::vector<uint8_t>> RunCommandScript(const core::Context& ctx, const logger::Logger& log,
                                                    CommandRuns& runs, const scriptenv::Program& program,
                                                    const CommandCall& call) {
  const std::string& tableId = call.tableId;
  const std::string& deviceId = call.deviceId;
  const std::string& serialNo = call.serialNo;
  // Declared before `running`, hence destroyed after it: the run leaves the set while its instance
  // is still held.
  auto vm = scriptenv::GetVm();
  if (!vm.ok()) return core::Errorf("创建脚本执行器失败, {}", vm.status());
  const scriptenv::Realm realm = (*vm)->realm();
  scriptenv::Runtime& rt = *(*vm)->runtime();
  // The run, sleeps included, ends when the command's context does.
  const scriptenv::RunDeadline deadline(rt, ctx);
  // ... or when a driver start or stop ends the commands in flight.
  const CommandRun running(runs, rt);

  auto handler = scriptenv::Handler::Load(**vm, program, scriptenv::Runtime::Clock::duration::zero());
  if (!handler.ok()) {
    const auto* e = handler.status().As<scriptenv::LoadError>();
    if (e != nullptr && e->step() == scriptenv::LoadError::Step::kNoHandler) {
      return core::Error("指令脚本中没有找到 handler 函数");
    }
    return core::Errorf("编译指令脚本失败: {}", e != nullptr ? e->Text() : handler.status().message());
  }

  const std::string& json = call.command_json;
  auto cmd_value = realm.ParseJson(json, "command");
  if (!cmd_value.ok()) {
    const std::string why = cmd_value.status().message();
    log.Errorf("执行指令: 设备表={},设备={},serialNo={}. 解析指令参数失败, 指令内容 '{}', {}", tableId, deviceId,
               serialNo, json, why);
    return core::Errorf("解析指令参数失败, {}", why);
  }
  const scriptenv::Value args[7] = {
      NewClient(realm),           realm.NewString(serialNo), realm.NewString(tableId), realm.NewString(deviceId),
      realm.NewString(call.host), realm.NewInt(call.port),   std::move(*cmd_value),
  };
  const scriptenv::Ref argv[7] = {args[0], args[1], args[2], args[3], args[4], args[5], args[6]};
  // The clock starts after loading and JSON parsing, so the metric covers the handler call alone,
  // and a failure in those steps records no run. A handler that returns something other than a
  // Buffer still counts as kOk.
  const auto began = std::chrono::steady_clock::now();
  auto result = handler->Call(argv);
  metrics::Metrics::Get().ScriptRun(
      metrics::ScriptKind::kCommand,
      result.ok() ? metrics::RunOutcome::kOk
                  : (rt.TimedOut() ? metrics::RunOutcome::kTimeout : metrics::RunOutcome::kFailed),
      std::chrono::steady_clock::now() - began);
  if (!result.ok()) return core::Errorf("执行指令脚本失败, {}", result.status().message());

  const scriptenv::Ref rv = *result;
  // The level is tested first so that the returned value is turned into text only when the line
  // will be written.
  if (log.IsLevelEnabled(logger::DebugLevel)) {
    log.Debugf("执行指令: 设备表={},设备={},serialNo={}. 指令脚本返回值, {}", tableId, deviceId, serialNo,
               scriptenv::PlainText(rv));
  }
  if (!scriptenv::IsBuffer(rv)) {
    log.Warnf("执行指令: 设备表={},设备={},serialNo={}. 指令脚本返回值不是有效的 Buffer 对象, {}", tableId, deviceId,
              serialNo, scriptenv::PlainText(rv));
    return core::Error("指令脚本返回值不是有效的 Buffer 对象");
  }
  auto bytes = scriptenv::BufferToBytes(rv);
  if (!bytes.ok()) {
    log.Warnf("执行指令: 设备表={},设备={},serialNo={}. 指令脚本返回值是个 Buffer 对象, 但转换为字节数组失败, {:+}",
              tableId, deviceId, serialNo, bytes.status());
    return core::Error("指令脚本返回值不是有效的 Buffer 对象");
  }
  // Refused here so that a successful result holds at least one byte to send.
  if (bytes->empty()) {
    log.Warnf("执行指令: 设备表={},设备={},serialNo={}. 指令脚本返回值为空 Buffer, {}", tableId, deviceId, serialNo,
              scriptenv::PlainText(rv));
    return core::Error("指令脚本返回值为空 Buffer");
  }
  // A copy: the bytes live in the instance, which ends with this run.
  const std::span<const uint8_t> view = bytes->span();
  return std::vector<uint8_t>(view.begin(), view.end());
}

}  // namespace service
