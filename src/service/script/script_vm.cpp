#include "service/script/script_vm.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <optional>

#include "core/assign_or_return.h"
#include "scriptenv/buffer.h"
#include "scriptenv/builtins.h"
#include "scriptenv/native.h"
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

// client.send(data): undefined on success, an Error object (never thrown) on failure.
scriptenv::Value Send(const scriptenv::Args& args, Target& t) {
  const scriptenv::Realm realm = args.realm();
  const scriptenv::Ref arg = args[0];
  if (!scriptenv::IsBuffer(arg)) return realm.NewError("the data is not a Buffer object");
  auto bytes = scriptenv::BufferToBytes(arg);
  if (!bytes.ok()) return realm.NewError(fmt::format("cannot read buffer, {:+}", bytes.status()));
  if (bytes->empty()) return realm.NewError("the send buffer is empty");
  if (!t.socket) return realm.NewError("send data failed, no listening socket");
  if (auto st = t.socket->SendTo(*bytes, t.to, t.timeout); !st.ok()) {
    return realm.NewError(fmt::format("send data failed, {:+}", st));
  }
  return realm.Undefined();
}

}  // namespace

core::Result<std::unique_ptr<ScriptVM>> ScriptVM::New(const std::string& scriptId,
                                                      std::chrono::milliseconds writeTimeout,
                                                      context::ManagedContext* managedCtx,
                                                      const std::shared_ptr<const Program>& program,
                                                      const std::shared_ptr<scriptenv::Runtime>& rt,
                                                      const std::string& group) {
  ASSIGN_OR_RETURN(std::unique_ptr<scriptenv::Vm> vm, scriptenv::GetVm(rt));
  // The same steps GetVmCallback takes, on the pool's runtime.
  if (auto st = scriptenv::SetVM(*vm, scriptenv::LogOptions{"", scriptId, group, ""}); !st.ok()) return st;
  std::unique_ptr<ScriptVM> s(new ScriptVM());
  s->vm_ = std::move(vm);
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

  const scriptenv::Realm realm = s->vm_->realm();
  scriptenv::Value buffer = realm.Global().Get("Buffer");
  const bool has_buffer = buffer.IsObject() || buffer.IsFunction();
  scriptenv::Value from = has_buffer ? buffer.Get("from") : realm.Undefined();
  const bool has_from = !from.IsUndefined() && !from.IsException();
  if (buffer.IsException() || from.IsException()) realm.ClearException();
  if (has_from && from.IsFunction()) {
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

void ScriptVM::SetListener(std::shared_ptr<UdpSocket> s) {
  if (s != listener_) senders_.clear();  // every `send` answers through the socket of its moment
  listener_ = std::move(s);
}

const ScriptVM::Sender& ScriptVM::SenderOf(const UdpAddress& from) {
  SenderKey key;
  key.len = std::min<size_t>(from.len, key.bytes.size());
  std::memcpy(key.bytes.data(), &from.sa, key.len);
  if (auto it = senders_.find(key); it != senders_.end()) return it->second;
  if (senders_.size() >= kMaxSenders) senders_.clear();
  const scriptenv::Realm realm = vm_->realm();
  Sender s;
  s.remoteAddr = realm.NewString(from.ToString());
  s.ip = realm.NewString(from.Ip());
  s.port = from.Port();
  s.send = scriptenv::NewFunction<Target, Send>(realm, "ClientTarget", 1, Target{listener_, from, writeTimeout_});
  return senders_.emplace(key, std::move(s)).first->second;
}

scriptenv::Value ScriptVM::NewTarget(const UdpAddress& from) {
  const scriptenv::Realm realm = vm_->realm();
  if (names_.empty()) {
    for (const char* n : kClientNames) names_.push_back(realm.NewAtom(n));
  }
  if (!context_made_) {
    context_made_ = true;
    if (managedCtx_ != nullptr) {
      // The store's functions do not depend on the datagram: made once, set on every client.
      const scriptenv::Value made = realm.NewObject();
      (void)managedCtx_->Attach(made);
      for (size_t i = kSenderNames; i < std::size(kClientNames); ++i) {
        scriptenv::Value fn = made.Get(names_[i]);
        if (fn.IsException()) realm.ClearException();
        context_fns_.push_back(std::move(fn));
      }
    }
  }
  const Sender& s = SenderOf(from);
  scriptenv::Value client = realm.NewObject();
  // A property the engine refuses (e.g. out of memory) is skipped.
  const auto set = [&](size_t i, scriptenv::Value v) {
    if (!client.Set(names_[i], std::move(v))) realm.ClearException();
  };
  set(0, s.remoteAddr.Own());
  set(1, s.ip.Own());
  set(2, realm.NewInt(s.port));
  set(3, s.send.Own());
  for (size_t i = 0; i < context_fns_.size(); ++i) {
    if (!context_fns_[i].IsUndefined()) set(kSenderNames + i, context_fns_[i].Own());
  }
  return client;
}

core::Result<scriptenv::Value> ScriptVM::Call(const UdpAddress& from, std::span<const uint8_t> data) {
  scriptenv::Value client = NewTarget(from);
  // Buffer.from as captured; an instance made without one goes through the
  // global, whose failure texts say what is missing.
  ASSIGN_OR_RETURN(const scriptenv::Value buf, buffer_from_.IsFunction()
                                                   ? scriptenv::BytesToBufferWith(buffer_class_, buffer_from_, data)
                                                   : scriptenv::BytesToBuffer(vm_->realm(), data));
  const scriptenv::Ref args[2] = {client, buf};
  return handler_->Call(args, scriptenv::ThrownText::kWithStack);
}

core::Result<ParseReturn> ScriptVM::Run(const UdpAddress& from, std::span<const uint8_t> data) {
  ASSIGN_OR_RETURN(scriptenv::Value r, Call(from, data));
  return ParseReturn(std::move(r));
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
