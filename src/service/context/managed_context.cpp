#include "service/context/managed_context.h"

#include <uuid/uuid.h>

#include <cmath>
#include <cstdio>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "scriptenv/buffer.h"
#include "scriptenv/native.h"
#include "scriptenv/opaque.h"
#include "scriptenv/owned.h"

namespace context {
namespace {

using scriptenv::Atom;
using scriptenv::ClearException;
using scriptenv::CString;
using scriptenv::PropertyList;
using scriptenv::Value;

// The text of a value; empty when its conversion fails.
std::string ToStdString(JSContext* ctx, JSValueConst v) { return scriptenv::TextOr(ctx, v, ""); }

bool IsNaN(JSValueConst v) { return JS_VALUE_GET_TAG(v) == JS_TAG_FLOAT64 && std::isnan(JS_VALUE_GET_FLOAT64(v)); }

// A key: the string conversion of the argument; invalid when missing,
// undefined, null or NaN.
bool KeyArg(JSContext* ctx, int argc, JSValueConst* argv, std::string* key) {
  if (argc < 1 || JS_IsUndefined(argv[0]) || JS_IsNull(argv[0]) || IsNaN(argv[0])) return false;
  *key = ToStdString(ctx, argv[0]);
  return true;
}

// A context id or device key: the string conversion, "undefined" when missing.
std::string IdArg(JSContext* ctx, int argc, JSValueConst* argv) {
  return argc < 1 ? std::string("undefined") : ToStdString(ctx, argv[0]);
}

JSValue ErrorObject(JSContext* ctx, const std::string& text) { return scriptenv::NewErrorValue(ctx, text); }

constexpr const char* kCopyFailedText = "在不同的 Runtime 之间复制数据失败, ";

// ---- copying between instances ----

class Copier {
 public:
  Copier(JSContext* src, JSContext* dst) : src_(src), dst_(dst) {}

  JSValue Copy(JSValueConst v, int depth) {
    if (JS_IsUndefined(v) || JS_IsNull(v) || IsNaN(v)) return JS_UNDEFINED;
    if (scriptenv::IsBuffer(scriptenv::Ref(src_, v))) {
      auto bytes = scriptenv::BufferToBytes(scriptenv::Ref(src_, v));
      if (!bytes.ok()) return ErrorObject(dst_, bytes.status().message());
      auto b = scriptenv::BytesToBuffer(scriptenv::Realm(dst_), *bytes);
      if (!b.ok()) return ErrorObject(dst_, b.status().message());
      return b->release();
    }
    switch (JS_VALUE_GET_TAG(v)) {
      case JS_TAG_INT:
      case JS_TAG_FLOAT64:
      case JS_TAG_BOOL:
        return JS_DupValue(dst_, v);  // immediate values belong to no runtime
      case JS_TAG_STRING:
      case JS_TAG_STRING_ROPE: {  // flat and concatenated strings alike
        const std::string s = ToStdString(src_, v);
        return JS_NewStringLen(dst_, s.data(), s.size());
      }
      case JS_TAG_SHORT_BIG_INT:
      case JS_TAG_BIG_INT:
        return CopyBigInt(v);
      case JS_TAG_OBJECT:
        break;
      default:
        return JS_UNDEFINED;  // symbols are unique to their instance
    }
    if (depth > 512) return ErrorObject(dst_, "在不同的 Runtime 之间复制数据失败, 嵌套过深");
    void* key = JS_VALUE_GET_PTR(v);
    if (auto it = done_.find(key); it != done_.end()) return JS_DupValue(dst_, it->second.get());

    const auto props = PropertyList::Own(src_, v, JS_GPN_STRING_MASK | JS_GPN_ENUM_ONLY);
    if (!props) {
      ClearException(src_);
      return JS_UNDEFINED;
    }
    const bool is_array = JS_IsArray(src_, v) > 0;
    if (props->empty()) {
      // Nothing to copy member by member: the value's own kind decides.
      if (is_array) return JS_NewArray(dst_);
      if (JS_IsFunction(src_, v)) return JS_UNDEFINED;  // code stays in its instance
      if (IsDate(v)) return JS_NewDate(dst_, DateMillis(v));
      return JS_NewObject(dst_);
    }
    Value out(dst_, is_array ? JS_NewArray(dst_) : JS_NewObject(dst_));
    done_.emplace(key, Value(dst_, JS_DupValue(dst_, out.get())));
    // A member that cannot be read or written stops the copy; the rest is not read.
    std::optional<std::string> failure;
    for (size_t i = 0; i < props->size() && !failure; ++i) {
      const Value member(src_, JS_GetProperty(src_, v, (*props)[i]));
      if (JS_IsException(member.get())) {
        const Value e(src_, JS_GetException(src_));
        failure = ToStdString(src_, e.get());
        continue;
      }
      JSValue copy = Copy(member.get(), depth + 1);
      const CString name = CString::OfAtom(src_, (*props)[i]);
      if (!name) ClearException(src_);
      const Atom atom = Atom::New(dst_, name.view());
      // The engine takes `copy` whatever the outcome.
      if (JS_SetProperty(dst_, out.get(), atom.get(), copy) < 0) {
        const Value e(dst_, JS_GetException(dst_));
        failure = ToStdString(dst_, e.get());
      }
    }
    if (failure) return ErrorObject(dst_, kCopyFailedText + *failure);
    return out.release();
  }

 private:
  // A big integer made again from its decimal text.
  JSValue CopyBigInt(JSValueConst v) {
    const std::string digits = ToStdString(src_, v);
    Value ctor;
    {
      const Value global(dst_, JS_GetGlobalObject(dst_));
      ctor = Value(dst_, JS_GetPropertyStr(dst_, global.get(), "BigInt"));
    }
    const Value text(dst_, JS_NewStringLen(dst_, digits.data(), digits.size()));
    JSValueConst args[1] = {text.get()};
    JSValue out = JS_Call(dst_, ctor.get(), JS_UNDEFINED, 1, args);
    if (JS_IsException(out)) {
      const Value e(dst_, JS_GetException(dst_));
      return ErrorObject(dst_, kCopyFailedText + ToStdString(dst_, e.get()));
    }
    return out;
  }

  // A date of the source instance: it has a getTime method and Date as its constructor's name.
  bool IsDate(JSValueConst v) {
    {
      const Value t(src_, JS_GetPropertyStr(src_, v, "getTime"));
      if (!JS_IsFunction(src_, t.get())) return false;
    }
    const Value s(src_, JS_GetPropertyStr(src_, v, "constructor"));
    const Value n(src_, JS_IsObject(s.get()) ? JS_GetPropertyStr(src_, s.get(), "name") : JS_UNDEFINED);
    return ToStdString(src_, n.get()) == "Date";
  }

  // What the date's getTime() answers (NaN when it fails).
  double DateMillis(JSValueConst v) {
    const Atom get_time = Atom::New(src_, "getTime");
    const Value ms(src_, JS_Invoke(src_, v, get_time.get(), 0, nullptr));
    double d = 0;
    if (JS_ToFloat64(src_, &d, ms.get()) != 0) ClearException(src_);
    return d;
  }

  JSContext* src_;
  JSContext* dst_;
  std::unordered_map<void*, Value> done_;  // source object -> its copy
};

// ---- script-facing functions ----

// The native object behind a script function: a data context or the registry.
struct Handle {
  std::shared_ptr<DataContext> data;
  ManagedContext* registry = nullptr;
};

JSValue NewHandle(JSContext* ctx, Handle h) {
  return scriptenv::Opaque<Handle>::New(ctx, "ContextHandle", std::move(h));
}

Handle* HandleOf(JSValueConst v) { return scriptenv::Opaque<Handle>::Get(v); }

// The stored value as seen from the calling instance.
JSValue Read(JSContext* ctx, const std::shared_ptr<DataValue>& dv) {
  if (!dv) return JS_UNDEFINED;
  // The owner is the very instance (engine context) that stored the value,
  // never a script-writable text: a value of one runtime must not be handed
  // by reference to an instance of another.
  if (dv->ctx() == ctx) return JS_DupValue(ctx, dv->value());
  // Another instance, maybe of another runtime that no thread runs now: its
  // stack limit must be measured from this thread while we read its objects.
  if (JS_GetRuntime(dv->ctx()) != JS_GetRuntime(ctx)) JS_UpdateStackTop(JS_GetRuntime(dv->ctx()));
  JSValue copy = CopyValue(dv->ctx(), dv->value(), ctx);
  if (JS_GetRuntime(dv->ctx()) != JS_GetRuntime(ctx)) JS_UpdateStackTop(JS_GetRuntime(ctx));
  return copy;
}

enum DataOp { kPut, kContainsKey, kGet, kRemove, kGetAndRemove, kClear };

JSValue DataCall(JSContext* ctx, JSValueConst, int argc, JSValueConst* argv, int op, JSValue* data) {
  DataContext& dc = *HandleOf(data[0])->data;
  if (op == kClear) {
    dc.Clear();
    return JS_UNDEFINED;
  }
  std::string key;
  if (!KeyArg(ctx, argc, argv, &key)) return op == kContainsKey ? JS_FALSE : JS_UNDEFINED;
  switch (op) {
    case kPut:
      dc.Put(key, std::make_shared<DataValue>(ctx, argc > 1 ? argv[1] : JS_UNDEFINED, OwnerId(ctx)));
      return JS_UNDEFINED;
    case kContainsKey:
      return JS_NewBool(ctx, dc.ContainsKey(key));
    case kGet:
      return Read(ctx, dc.Get(key));
    case kRemove:
      dc.Remove(key);
      return JS_UNDEFINED;
    default:
      return Read(ctx, dc.GetAndRemove(key));
  }
}

// A new script object fronting `dc`.
JSValue ContextObject(JSContext* ctx, std::shared_ptr<DataContext> dc) {
  const Value h(ctx, NewHandle(ctx, Handle{std::move(dc), nullptr}));
  if (JS_IsException(h.get())) return JS_EXCEPTION;
  JSValue data[1] = {h.get()};  // each function keeps a reference of its own
  JSValue obj = JS_NewObject(ctx);
  const std::pair<const char*, int> members[] = {
      {"put", kPut},       {"containsKey", kContainsKey},   {"get", kGet},
      {"remove", kRemove}, {"getAndRemove", kGetAndRemove}, {"clear", kClear}};
  for (const auto& [name, op] : members) {
    JS_SetPropertyStr(ctx, obj, name, JS_NewCFunctionData(ctx, scriptenv::NativeData<DataCall>, 2, op, 1, data));
  }
  return obj;
}

JSValue IdArray(JSContext* ctx, const std::vector<std::string>& ids) {
  JSValue a = JS_NewArray(ctx);
  for (size_t i = 0; i < ids.size(); ++i) {
    JS_SetPropertyUint32(ctx, a, static_cast<uint32_t>(i), JS_NewStringLen(ctx, ids[i].data(), ids[i].size()));
  }
  return a;
}

void DeleteGlobal(JSContext* ctx, const std::string& name) {
  const Value global(ctx, JS_GetGlobalObject(ctx));
  if (JS_DeleteProperty(ctx, global.get(), Atom::New(ctx, name).get(), 0) < 0) ClearException(ctx);
}

enum RegistryOp { kGetContext, kRemoveContext, kGetContextIds, kGetDevice, kRemoveDevice, kGetDeviceIds };

JSValue RegistryCall(JSContext* ctx, JSValueConst, int argc, JSValueConst* argv, int op, JSValue* data) {
  ManagedContext& m = *HandleOf(data[0])->registry;
  switch (op) {
    case kGetContext:
      return ContextObject(ctx, m.GetContext(IdArg(ctx, argc, argv)));
    case kRemoveContext: {
      const std::string id = IdArg(ctx, argc, argv);
      DeleteGlobal(ctx, "__" + id + "__");
      m.RemoveContext(id);
      return JS_UNDEFINED;
    }
    case kGetContextIds:
      return IdArray(ctx, m.GetContextIds());
    case kGetDevice:
      return ContextObject(ctx, m.GetDeviceContext(IdArg(ctx, argc, argv)));
    case kRemoveDevice: {
      const std::string key = IdArg(ctx, argc, argv);
      DeleteGlobal(ctx, "__device_" + key + "__");
      m.RemoveDeviceContext(key);
      return JS_UNDEFINED;
    }
    default:
      return IdArray(ctx, m.GetDeviceContextIds());
  }
}

}  // namespace

// ---- DataValue ----

DataValue::DataValue(JSContext* owner_ctx, JSValueConst v, std::string owner)
    : rt_(scriptenv::Vm::From(owner_ctx) ? scriptenv::Vm::From(owner_ctx)->runtime() : nullptr),
      ctx_(JS_DupContext(owner_ctx)),
      value_(owner_ctx, JS_DupValue(owner_ctx, v)),
      owner_(std::move(owner)) {}

// ---- DataContext ----

void DataContext::Put(const std::string& key, std::shared_ptr<DataValue> v) {
  std::shared_ptr<DataValue> old;
  {
    core::WriterLock lk(lock_);
    auto& slot = data_[key];
    old.swap(slot);
    slot = std::move(v);
  }
  // `old` is released here, outside the lock.
}

bool DataContext::ContainsKey(const std::string& key) const {
  core::ReaderLock lk(lock_);
  return data_.count(key) != 0;
}

std::shared_ptr<DataValue> DataContext::Get(const std::string& key) const {
  core::ReaderLock lk(lock_);
  auto it = data_.find(key);
  return it == data_.end() ? nullptr : it->second;
}

std::shared_ptr<DataValue> DataContext::GetAndRemove(const std::string& key) {
  core::WriterLock lk(lock_);
  auto it = data_.find(key);
  if (it == data_.end()) return nullptr;
  auto v = std::move(it->second);
  data_.erase(it);
  return v;
}

void DataContext::Remove(const std::string& key) { (void)GetAndRemove(key); }

void DataContext::Clear() {
  std::unordered_map<std::string, std::shared_ptr<DataValue>> old;
  {
    core::WriterLock lk(lock_);
    old.swap(data_);
  }
}

// ---- ManagedContext ----

std::shared_ptr<DataContext> ManagedContext::Open(Registry& r, const std::string& id, const char* line) {
  {
    core::ReaderLock lk(r.lock);
    if (auto it = r.map.find(id); it != r.map.end()) return it->second;
  }
  core::WriterLock lk(r.lock);
  if (auto it = r.map.find(id); it != r.map.end()) return it->second;
  auto dc = std::make_shared<DataContext>();
  r.map.emplace(id, dc);
  std::printf(line, id.c_str(), static_cast<int>(r.map.size()));
  std::fflush(stdout);
  return dc;
}

std::shared_ptr<DataContext> ManagedContext::GetContext(const std::string& id) {
  return Open(contexts_, id, "创建上下文, contextId = %s, 共有 %d 个上下文对象\r\n");
}

void ManagedContext::RemoveContext(const std::string& id) {
  core::WriterLock lk(contexts_.lock);
  contexts_.map.erase(id);
}

std::vector<std::string> ManagedContext::GetContextIds() const {
  core::ReaderLock lk(contexts_.lock);
  std::vector<std::string> ids;
  for (const auto& [id, dc] : contexts_.map) ids.push_back(id);
  return ids;
}

std::shared_ptr<DataContext> ManagedContext::GetDeviceContext(const std::string& key) {
  return Open(deviceContexts_, key, "创建设备上下文, deviceId = %s, 共有 %d 个上下文对象\r\n");
}

void ManagedContext::RemoveDeviceContext(const std::string& key) {
  core::WriterLock lk(deviceContexts_.lock);
  deviceContexts_.map.erase(key);
}

std::vector<std::string> ManagedContext::GetDeviceContextIds() const {
  core::ReaderLock lk(deviceContexts_.lock);
  std::vector<std::string> ids;
  for (const auto& [id, dc] : deviceContexts_.map) ids.push_back(id);
  return ids;
}

void ManagedContext::Intersection(const std::vector<std::string>& custom_ids) {
  Map kept;
  {
    core::WriterLock lk(deviceContexts_.lock);
    for (const auto& id : custom_ids) {
      if (auto it = deviceContexts_.map.find(id); it != deviceContexts_.map.end()) kept.emplace(id, it->second);
    }
    kept.swap(deviceContexts_.map);
  }
  // The dropped contexts (now in `kept`) are released outside the lock.
}

core::Status ManagedContext::Attach(scriptenv::Ref target) {
  JSContext* ctx = target.context();
  (void)OwnerId(ctx);
  const Value h(ctx, NewHandle(ctx, Handle{nullptr, this}));
  if (JS_IsException(h.get())) {
    ClearException(ctx);
    return core::Error("attach context store failed");
  }
  JSValue data[1] = {h.get()};  // each function keeps a reference of its own
  const std::pair<const char*, int> members[] = {
      {"getContext", kGetContext},      {"removeContext", kRemoveContext},      {"getContextIds", kGetContextIds},
      {"getDeviceContext", kGetDevice}, {"removeDeviceContext", kRemoveDevice}, {"getDeviceContextIds", kGetDeviceIds}};
  for (const auto& [name, op] : members) {
    JSValue fn = JS_NewCFunctionData(ctx, scriptenv::NativeData<RegistryCall>, 1, op, 1, data);
    if (!target.Set(name, Value(ctx, fn))) {
      ClearException(ctx);
      return core::Errorf("attach {} failed", name);
    }
  }
  return core::Status::Ok();
}

std::string OwnerId(JSContext* ctx) {
  const Value global(ctx, JS_GetGlobalObject(ctx));
  const Value v(ctx, JS_GetPropertyStr(ctx, global.get(), "__owner_id__"));
  if (JS_IsException(v.get())) ClearException(ctx);  // e.g. a throwing getter: draw a new id
  std::string id;
  if (JS_IsString(v.get())) {
    id = ToStdString(ctx, v.get());
  } else {
    uuid_t u;
    uuid_generate_random(u);
    char text[37];
    uuid_unparse_lower(u, text);
    id = text;
    // A read-only copy for scripts; identity itself is the instance.
    if (JS_DefinePropertyValueStr(ctx, global.get(), "__owner_id__", JS_NewString(ctx, text), JS_PROP_ENUMERABLE) < 0) {
      ClearException(ctx);
    }
  }
  return id;
}

JSValue CopyValue(JSContext* src, JSValueConst v, JSContext* dst) { return Copier(src, dst).Copy(v, 0); }

}  // namespace context
