/*
 * Runs a table's command script in a QuickJS engine and sends the Buffer its `handler` returns to
 * the device as one UDP datagram. `addTable` compiles the scripts ahead of time, and `send` loads
 * the stored bytecode for each command, calls `handler` and checks the result before anything goes
 * out. A script can also send datagrams itself through the `client` object it is given. Each run
 * registers its runtime in `running_`, guarded by `runningMu_`, so that `beginStopping` can
 * interrupt it. The device and program maps have no lock here, so `clear` and `addTable` must not
 * overlap a `sendCommand`.
 */
#include "service/command_sender.h"

#include <fmt/format.h>
#include <quickjs.h>

#include <new>

#include "core/text.h"
#include "logger/logger.h"
#include "sdk/metrics/metrics.h"
#include "scriptenv/buffer.h"
#include "scriptenv/inspect.h"
#include "scriptenv/native.h"
#include "scriptenv/vm.h"
#include "service/parse.h"
#include "service/script_send.h"
#include "service/udp_socket.h"

namespace service {
namespace {

// The conversion may run the script's own toString, which can throw. The text is then empty and
// the exception stays pending, so callers must test JS_HasException to tell this from a truly
// empty string.
std::string ToText(JSContext* ctx, JSValueConst v) {
  const char* s = JS_ToCString(ctx, v);
  std::string out = s != nullptr ? s : "";
  JS_FreeCString(ctx, s);
  return out;
}

// client.send(host, port, data): one datagram from a system-chosen address;
// failures are thrown as exceptions the script may catch.
JSValue ClientSend(JSContext* ctx, JSValueConst, int argc, JSValueConst* argv) {
  // Missing arguments are read as undefined: a call without any yields the host text "undefined"
  // and port 0, which go on to ResolveUdp.
  JSValueConst hostArg = argc > 0 ? argv[0] : JS_UNDEFINED;
  JSValueConst portArg = argc > 1 ? argv[1] : JS_UNDEFINED;
  JSValueConst data = argc > 2 ? argv[2] : JS_UNDEFINED;
  const std::string host = ToText(ctx, hostArg);
  if (JS_HasException(ctx)) return JS_EXCEPTION;
  int64_t port = 0;
  // Converts by JavaScript's rules, so the string "9000" works as a port and 9000.7 becomes 9000.
  // It fails only when the conversion itself throws, and that exception is passed on.
  if (JS_ToInt64(ctx, &port, portArg) != 0) return JS_EXCEPTION;
  auto to = ResolveUdp(host, port);
  if (!to.ok()) return ThrowMessage(ctx, fmt::format("无效的目标地址 '{}' 或端口 '{}', {}", host, port, to.status()));
  return SendBuffer(ctx, nullptr, *to, data);
}

JSValue NewClient(JSContext* ctx) {
  JSValue client = JS_NewObject(ctx);
  // JS_SetPropertyStr takes over the function value, so it must not be freed here. The object
  // itself belongs to the caller.
  JS_SetPropertyStr(ctx, client, "send", JS_NewCFunction(ctx, scriptenv::Native<ClientSend>, "send", 3));
  return client;
}

}  // namespace

// Keeps one runtime in the sender's set for the length of a scope. Must be destroyed before the
// runtime, since the set holds bare pointers.
class CommandSender::Running {
 public:
  Running(const CommandSender& s, scriptenv::Runtime& rt) : s_(s), rt_(rt) {
    std::lock_guard lk(s_.runningMu_);
    s_.running_.insert(&rt_);
    // Tested under the same lock as the insert, which leaves no gap: a stop that came earlier is
    // seen here, and a later one finds the runtime in the set.
    if (s_.stopping_ > 0) rt_.Interrupt();
  }
  ~Running() {
    // Waits for a `beginStopping` that is walking the set, so Interrupt isn't called on a runtime
    // whose run has already left.
    std::lock_guard lk(s_.runningMu_);
    s_.running_.erase(&rt_);
  }
  Running(const Running&) = delete;
  Running& operator=(const Running&) = delete;

 private:
  const CommandSender& s_;
  scriptenv::Runtime& rt_;
};

void CommandSender::beginStopping() {
  std::lock_guard lk(runningMu_);
  // A count and not a flag, so overlapping stops work: after two begins and one end it is 1, and
  // new runs are still interrupted.
  ++stopping_;
  for (scriptenv::Runtime* rt : running_) rt->Interrupt();
}

void CommandSender::endStopping() {
  std::lock_guard lk(runningMu_);
  --stopping_;
}

// Empties both maps together; a device left without its table would end in the "BUG" branch of
// `send`.
void CommandSender::clear() {
  devices_.clear();
  tablePrograms_.clear();
}

// Adds to what is already there, so `clear` has to come first when the tables are replaced. Keys
// join the two ids, as in "t1#d7", and a repeated pair keeps the later device.
void CommandSender::addTable(const core::Context& ctx, const model::Model& table) {
  for (const model::Device& d : table.Devices) devices_[fmt::format("{}#{}", table.Id, d.Id)] = d;
  TableProgram tp;
  auto pg = CompileProgram(table.Config.Settings.CommandScript, fmt::format("{}-command-script", table.Id));
  if (pg.ok()) {
    tp.pg = std::move(*pg);
  } else {
    // The error text is stored in place of a program. `send` returns it to each command for the
    // table and so never reaches the null `pg`.
    tp.err = pg.status().message();
    logger::WithContext(ctx).Errorf("编译设备表 '{}' 的指令脚本失败: {}", table.Id, tp.err);
  }
  tablePrograms_[table.Id] = std::move(tp);
}

// Turns exceptions into a failed status, so that one command's failure doesn't unwind into the
// caller. Out of memory gets a fixed text and is caught first, because bad_alloc is itself a
// std::exception.
core::Status CommandSender::sendCommand(const core::Context& ctx, const std::string& serialNo,
                                        const std::string& tableId, const std::string& deviceId,
                                        const model::Command& command) const {
  try {
    return send(ctx, serialNo, tableId, deviceId, command);
  } catch (const std::bad_alloc&) {
    return core::Error("执行指令失败, 内存不足");
  } catch (const std::exception& e) {
    return core::Errorf("执行指令失败, {}", e.what());
  }
}

core::Status CommandSender::send(const core::Context& ctx, const std::string& serialNo, const std::string& tableId,
                                 const std::string& deviceId, const model::Command& command) const {
  const logger::Logger log = logger::WithContext(ctx);
  const auto dev = devices_.find(fmt::format("{}#{}", tableId, deviceId));
  if (dev == devices_.end()) {
    return core::Errorf("未在设备表 '{}' 中未找到设备 '{}', 请确保添加设备后重启驱动", tableId, deviceId);
  }
  const auto tp = tablePrograms_.find(tableId);
  if (tp == tablePrograms_.end()) {
    log.Errorf("发送指令: 设备表={},设备={},serialNo={}. 找到了设备的信息, 但未找到所在设备表的信息, 这是个 BUG",
               tableId, deviceId, serialNo);
    return core::Errorf("未找到设备表 '{}' 的信息, 请报告给我们", tableId);
  }
  if (!tp->second.err.empty()) return core::Errorf("指令脚本编译失败, {}", tp->second.err);

  const model::DeviceSettings& ds = dev->second.Config.Settings;
  const std::string host(core::TrimSpace(ds.Host));
  const int64_t port = ds.Port;
  // A host made only of blanks is empty after trimming and counts as not configured, as does a
  // port of 0 or less.
  if (host.empty() || port <= 0) return core::Errorf("设备 '{}' 未配置目标主机地址或端口号", deviceId);
  auto target = ResolveUdp(host, port);
  if (!target.ok()) return core::Errorf("无效的目标主机地址或端口端口, {}", target.status());
  std::optional<UdpAddress> local;
  if (!core::TrimSpace(ds.LocalHost).empty() && ds.LocalPort > 0) {
    auto l = ResolveUdp(ds.LocalHost, ds.LocalPort);
    if (!l.ok()) return core::Errorf("无效的本地地址或端口, {}", l.status());
    local = *l;
  }
  // The command as the script sees it: its JSON form as a plain object.
  const std::string commandJson = model::EncodeCommand(command);

  // Declared ahead of the deadline, the registration and the script values, so it is destroyed
  // after them; they all refer to its runtime or context.
  auto vm = scriptenv::GetVm();
  if (!vm.ok()) return core::Errorf("创建脚本执行器失败, {}", vm.status());
  JSContext* jc = (*vm)->ctx();
  // The run, sleeps included, ends when the command's context does.
  const scriptenv::RunDeadline deadline(*(*vm)->runtime(), ctx);
  // ... or when a driver start or stop ends the commands in flight.
  const Running running(*this, *(*vm)->runtime());

  const Program& pg = *tp->second.pg;
  {
    // Loads the stored bytecode without parsing the source again. JS_EvalFunction then runs the
    // script's top level, which defines `handler`, and consumes `fn`, so `fn` isn't freed here. A
    // failed load skips the evaluation and reports its own exception.
    JSValue fn = JS_ReadObject(jc, pg.bytecode.data(), pg.bytecode.size(), JS_READ_OBJ_BYTECODE);
    JSValue r = JS_IsException(fn) ? fn : JS_EvalFunction(jc, fn);
    if (JS_IsException(r)) return core::Errorf("编译指令脚本失败: {}", (*vm)->TakeException());
    JS_FreeValue(jc, r);
  }
  JSValue global = JS_GetGlobalObject(jc);
  // Looked up as a property of the global object. By JavaScript's rules a top-level `function` or
  // `var` creates such a property, while `let` and `const` do not.
  scriptenv::Value handler(jc, JS_GetPropertyStr(jc, global, "handler"));
  JS_FreeValue(jc, global);
  if (!JS_IsFunction(jc, handler.get())) return core::Error("指令脚本中没有找到 handler 函数");

  // JS_ParseJSON requires a terminating zero after the given length, which c_str() guarantees.
  scriptenv::Value cmdValue(jc, JS_ParseJSON(jc, commandJson.c_str(), commandJson.size(), "command"));
  if (JS_IsException(cmdValue.get())) {
    const std::string why = (*vm)->TakeException();
    log.Errorf("执行指令: 设备表={},设备={},serialNo={}. 解析指令参数失败, 指令内容 '{}', {}", tableId, deviceId,
               serialNo, commandJson, why);
    return core::Errorf("解析指令参数失败, {}", why);
  }
  // This order is the signature scripts are written against: handler(client, serialNo, tableId,
  // deviceId, host, port, command). Inserting or moving an entry breaks them. `cmdValue` is moved
  // from and must not be used afterwards.
  scriptenv::Value args[7] = {
      scriptenv::Value(jc, NewClient(jc)),
      scriptenv::Value(jc, JS_NewStringLen(jc, serialNo.data(), serialNo.size())),
      scriptenv::Value(jc, JS_NewStringLen(jc, tableId.data(), tableId.size())),
      scriptenv::Value(jc, JS_NewStringLen(jc, deviceId.data(), deviceId.size())),
      scriptenv::Value(jc, JS_NewStringLen(jc, host.data(), host.size())),
      scriptenv::Value(jc, JS_NewInt64(jc, port)),
      std::move(cmdValue),
  };
  // Borrowed handles for the call; `args` keeps the ownership and releases the values when `send`
  // returns.
  JSValueConst argv[7];
  for (int i = 0; i < 7; ++i) argv[i] = args[i].get();
  // Only the `handler` call is timed, not the loading of the script or the parsing of the command.
  const auto began = std::chrono::steady_clock::now();
  scriptenv::Value result(jc, JS_Call(jc, handler.get(), JS_UNDEFINED, 7, argv));
  // The metrics are recorded before the exception is taken, so failed and timed-out runs are
  // counted too.
  const bool failed = JS_IsException(result.get());
  metrics::Metrics::Get().ScriptRun(
      metrics::ScriptKind::kCommand,
      !failed ? metrics::RunOutcome::kOk
              : ((*vm)->runtime()->TimedOut() ? metrics::RunOutcome::kTimeout : metrics::RunOutcome::kFailed),
      std::chrono::steady_clock::now() - began);
  if (failed) return core::Errorf("执行指令脚本失败, {}", (*vm)->TakeException());

  // Tested first because rendering the returned value as text is wasted work when debug logging is
  // off.
  if (log.IsLevelEnabled(logger::DebugLevel)) {
    log.Debugf("执行指令: 设备表={},设备={},serialNo={}. 指令脚本返回值, {}", tableId, deviceId, serialNo,
               scriptenv::PlainText(jc, result.get()));
  }
  if (!scriptenv::IsBuffer(jc, result.get())) {
    log.Warnf("执行指令: 设备表={},设备={},serialNo={}. 指令脚本返回值不是有效的 Buffer 对象, {}", tableId,
              deviceId, serialNo, scriptenv::PlainText(jc, result.get()));
    return core::Error("指令脚本返回值不是有效的 Buffer 对象");
  }
  auto bytes = scriptenv::BufferToBytes(jc, result.get());
  if (!bytes.ok()) {
    log.Warnf("执行指令: 设备表={},设备={},serialNo={}. 指令脚本返回值是个 Buffer 对象, 但转换为字节数组失败, {:+}",
              tableId, deviceId, serialNo, bytes.status());
    return core::Error("指令脚本返回值不是有效的 Buffer 对象");
  }
  // An empty UDP datagram can be sent, so without this check an empty Buffer would go out and be
  // reported as success.
  if (bytes->empty()) {
    log.Warnf("执行指令: 设备表={},设备={},serialNo={}. 指令脚本返回值为空 Buffer, {}", tableId, deviceId,
              serialNo, scriptenv::PlainText(jc, result.get()));
    return core::Error("指令脚本返回值为空 Buffer");
  }
  const std::string shown = BytesText(*bytes);
  if (log.IsLevelEnabled(logger::DebugLevel)) {
    log.Debugf("执行指令: 设备表={},设备={},serialNo={}. 发送指令内容, {}", tableId, deviceId, serialNo, shown);
  }
  log.Infof("执行指令: 设备表={},设备={},serialNo={}. 目标主机 {}:{}, 发送内容, {}", tableId, deviceId, serialNo,
            host, port, shown);

  auto conn = UdpConn::Dial(local ? &*local : nullptr, *target);
  if (!conn.ok()) {
    log.Errorf("执行指令: 设备表={},设备={},serialNo={}. 连接目标主机失败, {}:{}, {:+}", tableId, deviceId,
               serialNo, host, port, conn.status());
    return core::Errorf("连接目标主机失败, {}", conn.status());
  }
  // Reached only after the script's result has passed the checks above, so a failing handler sends
  // nothing by this path. Datagrams it already sent through `client` are not taken back.
  auto n = conn->Write(*bytes);
  if (!n.ok()) {
    log.Errorf("执行指令: 设备表={},设备={},serialNo={}. 发送数据失败, {:+}", tableId, deviceId, serialNo,
               n.status());
    // Not a success: the device got nothing.
    return core::Errorf("发送数据失败: {}", n.status());
  }
  log.Infof("执行指令: 设备表={},设备={},serialNo={}. 发送数据完成, 发送字节数 {} byte, 实际发送 {} byte", tableId,
            deviceId, serialNo, bytes->size(), *n);
  return core::Status::Ok();
}

}  // namespace service
