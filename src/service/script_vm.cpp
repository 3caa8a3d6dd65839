/*
 * Compiles a parse script to QuickJS bytecode and runs its handler, one call per datagram.
 * CompileProgram's result goes to ScriptVM::New, which runs the top level in a new instance and
 * keeps the handler and Buffer.from; Call then builds a client for the sender and a Buffer of the
 * data and passes both to the handler. Raw JSValues are counted by hand here: each one owned is
 * either freed once or given to a call that takes it over. ApplyScriptSettings stands apart and
 * sets process-wide defaults.
 */
#include "service/script_vm.h"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <optional>

#include "scriptenv/native.h"
#include "scriptenv/opaque.h"
#include "scriptenv/buffer.h"
#include "scriptenv/require.h"
#include "scriptenv/script_log.h"

namespace service {

// How long the top level of a parse script may run when an instance is made.
constexpr std::chrono::seconds kTopLevelLimit{10};
namespace {

// What `client.send` of one datagram keeps: the socket, the sender, the deadline.
struct Target {
  // Shared, so the socket object outlives a listener change while a script still keeps an old
  // client. Null when no listener was set, which Send reports.
  std::shared_ptr<UdpSocket> socket;
  UdpAddress to;
  std::chrono::milliseconds timeout;
};

JSValue ErrorValue(JSContext* ctx, const std::string& text) {
  JSValue e = JS_NewError(ctx);
  // Defined without the enumerable flag, so `message` stays out of for-in loops and JSON like that
  // of an ordinary Error. The call takes over the new string, so it is not freed here.
  JS_DefinePropertyValueStr(ctx, e, "message", JS_NewString(ctx, text.c_str()),
                            JS_PROP_WRITABLE | JS_PROP_CONFIGURABLE);
  return e;
}

// client.send(data): undefined on success, an Error object (never thrown) on failure.
JSValue Send(JSContext* ctx, JSValueConst, int argc, JSValueConst* argv, int, JSValue* data) {
  // data[0] is the holder object NewTarget bound to the function; it lives as long as the function
  // does.
  const Target* t = scriptenv::Opaque<Target>::Get(data[0]);
  JSValueConst arg = argc > 0 ? argv[0] : JS_UNDEFINED;
  // The argument is checked before the socket, so a wrong argument is reported even when nothing
  // is listening.
  if (!scriptenv::IsBuffer(ctx, arg)) return ErrorValue(ctx, "the data is not a Buffer object");
  auto bytes = scriptenv::BufferToBytes(ctx, arg);
  if (!bytes.ok()) return ErrorValue(ctx, fmt::format("cannot read buffer, {:+}", bytes.status()));
  if (bytes->empty()) return ErrorValue(ctx, "the send buffer is empty");
  if (!t->socket) return ErrorValue(ctx, "send data failed, no listening socket");
  if (auto st = t->socket->SendTo(*bytes, t->to, t->timeout); !st.ok()) {
    return ErrorValue(ctx, fmt::format("send data failed, {:+}", st));
  }
  return JS_UNDEFINED;
}

}  // namespace

core::Result<std::shared_ptr<const Program>> CompileProgram(const std::string& source,
                                                            const std::string& name) {
  // An instance just for compiling, dropped on return; the bytecode is not tied to it and can be
  // loaded into others.
  auto vm = scriptenv::GetVm();
  if (!vm.ok()) return vm.status();
  JSContext* ctx = (*vm)->ctx();
  // Compile-only: syntax errors surface here, while errors thrown by the top level surface in New.
  // The engine wants a zero byte after the source, which c_str() supplies.
  JSValue fn = JS_Eval(ctx, source.c_str(), source.size(), name.c_str(),
                       JS_EVAL_TYPE_GLOBAL | JS_EVAL_FLAG_COMPILE_ONLY);
  if (JS_IsException(fn)) return core::Error((*vm)->TakeException());
  size_t size = 0;
  uint8_t* buf = JS_WriteObject(ctx, &size, fn, JS_WRITE_OBJ_BYTECODE);
  // Freed before `buf` is checked, so the failure path releases it too.
  JS_FreeValue(ctx, fn);
  if (buf == nullptr) return core::Error((*vm)->TakeException());
  auto p = std::make_shared<Program>();
  p->name = name;
  // Copied out because `buf` belongs to the engine's allocator and must go back through js_free
  // while this context exists.
  p->bytecode.assign(buf, buf + size);
  js_free(ctx, buf);
  return std::shared_ptr<const Program>(std::move(p));
}

core::Result<std::unique_ptr<ScriptVM>> ScriptVM::New(const std::string& scriptId,
                                                      std::chrono::milliseconds writeTimeout,
                                                      context::ManagedContext* managedCtx,
                                                      const std::shared_ptr<const Program>& program,
                                                      const std::shared_ptr<scriptenv::Runtime>& rt,
                                                      const std::string& group) {
  auto vm = scriptenv::GetVm(rt);
  if (!vm.ok()) return vm.status();
  JSContext* ctx = (*vm)->ctx();
  // The same steps GetVmCallback takes, on the pool's runtime.
  if (auto st = scriptenv::SetVM(ctx, scriptenv::LogOptions{"", scriptId, group, ""}); !st.ok()) return st;
  std::unique_ptr<ScriptVM> s(new ScriptVM());
  // The Vm object itself stays where it is when its pointer moves, so `ctx` remains valid.
  s->vm_ = std::move(*vm);
  s->writeTimeout_ = writeTimeout;
  s->managedCtx_ = managedCtx;

  {
    // The top level is bounded too: a script that never finishes defining its
    // handler may not hold a start for ever.
    const scriptenv::RunDeadline deadline(*rt, kTopLevelLimit);
    JSValue fn = JS_ReadObject(ctx, program->bytecode.data(), program->bytecode.size(), JS_READ_OBJ_BYTECODE);
    // JS_EvalFunction consumes `fn`, which leaves just `r` to free. Unreadable bytecode skips the
    // evaluation and is reported by the same check as a throwing top level.
    JSValue r = JS_IsException(fn) ? fn : JS_EvalFunction(ctx, fn);
    if (JS_IsException(r)) return core::Errorf("解析脚本失败, {}", s->vm_->TakeException());
    JS_FreeValue(ctx, r);
  }

  JSValue global = JS_GetGlobalObject(ctx);
  JSValue handler = JS_GetPropertyStr(ctx, global, "handler");
  scriptenv::Value buffer(ctx, JS_GetPropertyStr(ctx, global, "Buffer"));
  JS_FreeValue(ctx, global);
  const bool has_buffer = JS_IsObject(buffer.get()) || JS_IsFunction(ctx, buffer.get());
  scriptenv::Value from(ctx, has_buffer ? JS_GetPropertyStr(ctx, buffer.get(), "from") : JS_UNDEFINED);
  const bool has_from = !JS_IsUndefined(from.get()) && !JS_IsException(from.get());
  // A throwing getter leaves its exception pending; it is dropped here so that a later engine call
  // does not appear to have raised it.
  if (JS_IsException(buffer.get()) || JS_IsException(from.get())) JS_FreeValue(ctx, JS_GetException(ctx));
  // A `from` that is no function is not an error here: with `Buffer = {from: 1}` both later checks
  // pass, nothing is captured, and Call goes through the global instead.
  if (has_from && JS_IsFunction(ctx, from.get())) {
    s->bufferClass_ = std::move(buffer);
    s->bufferFrom_ = std::move(from);
  }
  if (!JS_IsFunction(ctx, handler)) {
    JS_FreeValue(ctx, handler);
    return core::Error("未找到 handler 函数");
  }
  // The instance now owns this reference, so the two returns below need not free it.
  s->handler_ = handler;
  if (!has_buffer) return core::Error("未加载 Buffer 模块");
  if (!has_from) return core::Error("未找到 Buffer.from 方法");
  return s;
}

ScriptVM::~ScriptVM() {
  // These values belong to the context inside vm_ and must be released while it still exists.
  bufferFrom_.reset();
  bufferClass_.reset();
  if (vm_) JS_FreeValue(vm_->ctx(), handler_);
}

scriptenv::Value ScriptVM::NewTarget(const UdpAddress& from) {
  JSContext* ctx = vm_->ctx();
  JSValue client = JS_NewObject(ctx);
  // JS_SetPropertyStr takes over the value it is given, so the strings made here are not freed.
  JS_SetPropertyStr(ctx, client, "remoteAddr", JS_NewString(ctx, from.ToString().c_str()));
  JS_SetPropertyStr(ctx, client, "ip", JS_NewString(ctx, from.Ip().c_str()));
  JS_SetPropertyStr(ctx, client, "Port", JS_NewInt32(ctx, from.Port()));
  JSValue holder = scriptenv::Opaque<Target>::New(ctx, "ClientTarget", Target{listener_, from, writeTimeout_});
  JS_SetPropertyStr(ctx, client, "send", JS_NewCFunctionData(ctx, scriptenv::NativeData<Send>, 1, 0, 1, &holder));
  // The function holds its own reference to the holder; this drops the local one.
  JS_FreeValue(ctx, holder);
  // The result is ignored: a client whose context functions could not be attached still goes to
  // the handler.
  if (managedCtx_ != nullptr) (void)managedCtx_->Attach(ctx, client);
  return scriptenv::Value(ctx, client);
}

core::Result<scriptenv::Value> ScriptVM::Call(const UdpAddress& from, std::span<const uint8_t> data) {
  JSContext* ctx = vm_->ctx();
  scriptenv::Runtime& rt = *vm_->runtime();
  scriptenv::Value client = NewTarget(from);
  // Buffer.from as captured; an instance made without one goes through the
  // global, whose failure texts say what is missing.
  auto buf = JS_IsFunction(ctx, bufferFrom_.get())
                 ? scriptenv::BytesToBufferWith(ctx, bufferClass_.get(), bufferFrom_.get(), data)
                 : scriptenv::BytesToBuffer(ctx, data);
  if (!buf.ok()) return buf.status();
  // Borrowed references: `client` and `buf` keep ownership and must outlive the JS_Call.
  JSValueConst args[2] = {client.get(), buf->get()};
  JSValue r = JS_Call(ctx, handler_, JS_UNDEFINED, 2, args);
  // Handled ahead of other exceptions because the conversion below may run script code, such as a
  // thrown object's toString, after the time is already up.
  if (JS_IsException(r) && rt.TimedOut()) return core::Error(vm_->TakeException());
  if (JS_IsException(r)) {
    JSValue e = JS_GetException(ctx);
    std::string text;
    const char* s = JS_ToCString(ctx, e);
    // JS_ToCString gives null when the conversion itself throws, and the text is then "?".
    text = s ? s : "?";
    JS_FreeCString(ctx, s);
    // `throw new Error("x")` yields "Error: x", a newline and the stack; `throw "x"` yields just
    // "x".
    if (JS_IsError(ctx, e)) {  // the script's stack, as the engine records it
      JSValue stack = JS_GetPropertyStr(ctx, e, "stack");
      if (JS_IsString(stack)) {
        const char* st = JS_ToCString(ctx, stack);
        if (st != nullptr && *st != '\0') text += "\n" + std::string(st);
        JS_FreeCString(ctx, st);
      }
      JS_FreeValue(ctx, stack);
    }
    JS_FreeValue(ctx, e);
    return core::Error(text);
  }
  return scriptenv::Value(ctx, r);
}

void ApplyScriptSettings(const sdk::ScriptConfig& settings, const std::string& configFile) {
  scriptenv::Limits limits;
  // Beyond a terabyte means no bound anyway; the clamp keeps the shifts in range.
  constexpr int64_t kMaxMiB = int64_t{1} << 20;
  // Memory is given in MiB and stack in KiB: 64 becomes 64 << 20 = 67108864 bytes, a stack of 512
  // becomes 512 << 10 = 524288. Zero or less gives 0 for either.
  limits.memory_bytes = settings.MemoryLimit > 0 ? static_cast<size_t>(std::min(settings.MemoryLimit, kMaxMiB)) << 20 : 0;
  limits.stack_bytes = settings.StackSize > 0 ? static_cast<size_t>(std::min(settings.StackSize, kMaxMiB)) << 10 : 0;
  scriptenv::SetDefaultLimits(limits);
  std::string root = settings.ModuleRoot;
  if (root.empty()) {
    const std::filesystem::path dir = std::filesystem::path(configFile).parent_path();
    // "/etc/app/c.yaml" gives "/etc/app/node_modules"; a bare "c.yaml" has no parent path and
    // gives "./node_modules".
    root = ((dir.empty() ? std::filesystem::path(".") : dir) / "node_modules").string();
  }
  scriptenv::SetModuleRoot(root);
}

}  // namespace service
