#include "service/script/script_vm.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <optional>

#include "scriptenv/buffer.h"
#include "scriptenv/native.h"
#include "scriptenv/opaque.h"
#include "scriptenv/owned.h"
#include "scriptenv/require.h"
#include "scriptenv/script_log.h"

namespace service {

// How long the top level of a parse script may run when an instance is made.
constexpr std::chrono::seconds kTopLevelLimit{10};
namespace {

// What `client.send` of one datagram keeps: the socket, the sender, the deadline.
struct Target {
  std::shared_ptr<UdpSocket> socket;
  UdpAddress to;
  std::chrono::milliseconds timeout;
};

JSValue ErrorValue(JSContext* ctx, const std::string& text) { return scriptenv::NewErrorValue(ctx, text); }

// client.send(data): undefined on success, an Error object (never thrown) on failure.
JSValue Send(JSContext* ctx, JSValueConst, int argc, JSValueConst* argv, int, JSValue* data) {
  const Target* t = scriptenv::Opaque<Target>::Get(data[0]);
  JSValueConst arg = argc > 0 ? argv[0] : JS_UNDEFINED;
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
  s->vm_ = std::move(*vm);
  s->writeTimeout_ = writeTimeout;
  s->managedCtx_ = managedCtx;

  // The top level is bounded too: a script that never finishes defining its
  // handler may not hold a start for ever.
  auto handler = scriptenv::Handler::Load(*s->vm_, *program, kTopLevelLimit);
  if (!handler.ok()) {
    const auto* e = handler.status().As<scriptenv::LoadError>();
    if (e != nullptr && e->step() == scriptenv::LoadError::Step::kNoHandler) return core::Error("未找到 handler 函数");
    return core::Errorf("解析脚本失败, {}", e != nullptr ? e->Text() : handler.status().message());
  }
  s->handler_.emplace(std::move(*handler));

  const scriptenv::Value global(ctx, JS_GetGlobalObject(ctx));
  scriptenv::Value buffer(ctx, JS_GetPropertyStr(ctx, global.get(), "Buffer"));
  const bool has_buffer = JS_IsObject(buffer.get()) || JS_IsFunction(ctx, buffer.get());
  scriptenv::Value from(ctx, has_buffer ? JS_GetPropertyStr(ctx, buffer.get(), "from") : JS_UNDEFINED);
  const bool has_from = !JS_IsUndefined(from.get()) && !JS_IsException(from.get());
  if (JS_IsException(buffer.get()) || JS_IsException(from.get())) scriptenv::ClearException(ctx);
  if (has_from && JS_IsFunction(ctx, from.get())) {
    s->buffer_class_ = std::move(buffer);
    s->buffer_from_ = std::move(from);
  }
  if (!has_buffer) return core::Error("未加载 Buffer 模块");
  if (!has_from) return core::Error("未找到 Buffer.from 方法");
  return s;
}

// Values before the instance they belong to.
ScriptVM::~ScriptVM() {
  senders_.clear();
  context_fns_.clear();
  names_.clear();
  buffer_from_.reset();
  buffer_class_.reset();
  handler_.reset();
}

namespace {

// The properties of `client`, in the order they are set: the sender's, then
// the context store's.
constexpr const char* kClientNames[] = {"remoteAddr",
                                        "ip",
                                        "Port",
                                        "send",
                                        "getContext",
                                        "removeContext",
                                        "getContextIds",
                                        "getDeviceContext",
                                        "removeDeviceContext",
                                        "getDeviceContextIds"};
constexpr size_t kSenderNames = 4;
// Senders whose parts are kept; past this the kept parts start over (a
// driver rarely hears from more devices than this on one loop, and a new
// sender costs only the parts it makes).
constexpr size_t kMaxSenders = 4096;

}  // namespace

void ScriptVM::set_listener(std::shared_ptr<UdpSocket> s) {
  if (s != listener_) senders_.clear();  // every `send` answers through the socket of its moment
  listener_ = std::move(s);
}

const ScriptVM::Sender& ScriptVM::SenderOf(const UdpAddress& from) {
  SenderKey key;
  key.len = std::min<size_t>(from.len, key.bytes.size());
  std::memcpy(key.bytes.data(), &from.sa, key.len);
  if (auto it = senders_.find(key); it != senders_.end()) return it->second;
  if (senders_.size() >= kMaxSenders) senders_.clear();
  JSContext* ctx = vm_->ctx();
  Sender s;
  s.remoteAddr = scriptenv::Value(ctx, JS_NewString(ctx, from.ToString().c_str()));
  s.ip = scriptenv::Value(ctx, JS_NewString(ctx, from.Ip().c_str()));
  s.port = from.Port();
  const scriptenv::Value holder(
      ctx, scriptenv::Opaque<Target>::New(ctx, "ClientTarget", Target{listener_, from, writeTimeout_}));
  JSValueConst data[1] = {holder.get()};
  s.send = scriptenv::Value(ctx, JS_NewCFunctionData(ctx, scriptenv::NativeData<Send>, 1, 0, 1, data));
  return senders_.emplace(key, std::move(s)).first->second;
}

scriptenv::Value ScriptVM::NewTarget(const UdpAddress& from) {
  JSContext* ctx = vm_->ctx();
  if (names_.empty()) {
    for (const char* n : kClientNames) names_.push_back(scriptenv::Atom::New(ctx, n));
  }
  if (!context_made_) {
    context_made_ = true;
    if (managedCtx_ != nullptr) {
      // The store's functions do not depend on the datagram: made once, set on every client.
      const scriptenv::Value made(ctx, JS_NewObject(ctx));
      (void)managedCtx_->Attach(ctx, made.get());
      for (size_t i = kSenderNames; i < std::size(kClientNames); ++i) {
        scriptenv::Value fn(ctx, JS_GetProperty(ctx, made.get(), names_[i].get()));
        if (JS_IsException(fn.get())) scriptenv::ClearException(ctx);
        context_fns_.push_back(std::move(fn));
      }
    }
  }
  const Sender& s = SenderOf(from);
  JSValue client = JS_NewObject(ctx);
  // A property the engine refuses (e.g. out of memory) is skipped.
  const auto set = [&](size_t i, JSValue v) {
    if (JS_SetProperty(ctx, client, names_[i].get(), v) < 0) scriptenv::ClearException(ctx);
  };
  set(0, JS_DupValue(ctx, s.remoteAddr.get()));
  set(1, JS_DupValue(ctx, s.ip.get()));
  set(2, JS_NewInt32(ctx, s.port));
  set(3, JS_DupValue(ctx, s.send.get()));
  for (size_t i = 0; i < context_fns_.size(); ++i) {
    if (!JS_IsUndefined(context_fns_[i].get())) set(kSenderNames + i, JS_DupValue(ctx, context_fns_[i].get()));
  }
  return scriptenv::Value(ctx, client);
}

core::Result<scriptenv::Value> ScriptVM::Call(const UdpAddress& from, std::span<const uint8_t> data) {
  JSContext* ctx = vm_->ctx();
  scriptenv::Value client = NewTarget(from);
  // Buffer.from as captured; an instance made without one goes through the
  // global, whose failure texts say what is missing.
  auto buf = JS_IsFunction(ctx, buffer_from_.get())
                 ? scriptenv::BytesToBufferWith(ctx, buffer_class_.get(), buffer_from_.get(), data)
                 : scriptenv::BytesToBuffer(ctx, data);
  if (!buf.ok()) return buf.status();
  const JSValueConst args[2] = {client.get(), buf->get()};
  return handler_->Call(args, scriptenv::ThrownText::kWithStack);
}

core::Result<ParseReturn> ScriptVM::Run(const UdpAddress& from, std::span<const uint8_t> data) {
  auto r = Call(from, data);
  if (!r.ok()) return r.status();
  return ParseReturn(vm_->ctx(), std::move(*r));
}

void ApplyScriptSettings(const sdk::ScriptConfig& settings, const std::string& config_file) {
  scriptenv::Limits limits;
  // Beyond a terabyte means no bound anyway; the clamp keeps the shifts in range.
  constexpr int64_t kMaxMiB = int64_t{1} << 20;
  limits.memory_bytes =
      settings.MemoryLimit > 0 ? static_cast<size_t>(std::min(settings.MemoryLimit, kMaxMiB)) << 20 : 0;
  limits.stack_bytes = settings.StackSize > 0 ? static_cast<size_t>(std::min(settings.StackSize, kMaxMiB)) << 10 : 0;
  scriptenv::SetDefaultLimits(limits);
  std::string root = settings.ModuleRoot;
  if (root.empty()) {
    const std::filesystem::path dir = std::filesystem::path(config_file).parent_path();
    root = ((dir.empty() ? std::filesystem::path(".") : dir) / "node_modules").string();
  }
  scriptenv::SetModuleRoot(root);
}

}  // namespace service
