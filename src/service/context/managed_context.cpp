#include "service/context/managed_context.h"

#include <uuid/uuid.h>

#include <cmath>
#include <cstdio>
#include <mutex>
#include <unordered_map>

#include "scriptenv/native.h"
#include "scriptenv/buffer.h"

namespace context {
namespace {

std::string ToStdString(JSContext* ctx, JSValueConst v) {
  size_t len = 0;
  const char* s = JS_ToCStringLen(ctx, &len, v);
  if (s == nullptr) {
    JS_FreeValue(ctx, JS_GetException(ctx));
    return std::string();
  }
  std::string out(s, len);
  JS_FreeCString(ctx, s);
  return out;
}

bool IsNaN(JSValueConst v) {
  return JS_VALUE_GET_TAG(v) == JS_TAG_FLOAT64 && std::isnan(JS_VALUE_GET_FLOAT64(v));
}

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

JSValue ErrorObject(JSContext* ctx, const std::string& text) {
  JSValue e = JS_NewError(ctx);
  JS_DefinePropertyValueStr(ctx, e, "message", JS_NewString(ctx, text.c_str()),
                            JS_PROP_WRITABLE | JS_PROP_CONFIGURABLE);
  return e;
}

// ---- copying between instances ----

class Copier {
 public:
  Copier(JSContext* src, JSContext* dst) : src_(src), dst_(dst) {}
  ~Copier() {
    for (auto& [ptr, v] : done_) JS_FreeValue(dst_, v);
  }

  JSValue Copy(JSValueConst v, int depth) {
    if (JS_IsUndefined(v) || JS_IsNull(v) || IsNaN(v)) return JS_UNDEFINED;
    if (scriptenv::IsBuffer(src_, v)) {
      auto bytes = scriptenv::BufferToBytes(src_, v);
      if (!bytes.ok()) return ErrorObject(dst_, bytes.status().message());
      auto b = scriptenv::BytesToBuffer(dst_, *bytes);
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
    if (auto it = done_.find(key); it != done_.end()) return JS_DupValue(dst_, it->second);

    JSPropertyEnum* props = nullptr;
    uint32_t count = 0;
    if (JS_GetOwnPropertyNames(src_, &props, &count, v, JS_GPN_STRING_MASK | JS_GPN_ENUM_ONLY) < 0) {
      JS_FreeValue(src_, JS_GetException(src_));
      return JS_UNDEFINED;
    }
    const bool is_array = JS_IsArray(src_, v) > 0;
    JSValue out;
    if (count == 0) {
      // Nothing to copy member by member: the value's own kind decides.
      js_free(src_, props);
      if (is_array) return JS_NewArray(dst_);
      if (JS_IsFunction(src_, v)) return JS_UNDEFINED;  // code stays in its instance
      JSValue t = JS_GetPropertyStr(src_, v, "getTime");
      const bool is_date = JS_IsFunction(src_, t) && IsDate(v);
      JS_FreeValue(src_, t);
      if (is_date) {
        JSValue ms = JS_Invoke(src_, v, JS_NewAtom(src_, "getTime"), 0, nullptr);
        double d = 0;
        JS_ToFloat64(src_, &d, ms);
        JS_FreeValue(src_, ms);
        return JS_NewDate(dst_, d);
      }
      return JS_NewObject(dst_);
    }
    out = is_array ? JS_NewArray(dst_) : JS_NewObject(dst_);
    done_.emplace(key, JS_DupValue(dst_, out));
    std::string failure;
    for (uint32_t i = 0; i < count; ++i) {
      if (failure.empty()) {
        JSValue member = JS_GetProperty(src_, v, props[i].atom);
        if (JS_IsException(member)) {
          JSValue e = JS_GetException(src_);
          failure = ToStdString(src_, e);
          JS_FreeValue(src_, e);
        } else {
          JSValue copy = Copy(member, depth + 1);
          JS_FreeValue(src_, member);
          const char* name = JS_AtomToCString(src_, props[i].atom);
          JSAtom atom = JS_NewAtom(dst_, name ? name : "");
          JS_FreeCString(src_, name);
          if (JS_SetProperty(dst_, out, atom, copy) < 0) {
            JSValue e = JS_GetException(dst_);
            failure = ToStdString(dst_, e);
            JS_FreeValue(dst_, e);
          }
          JS_FreeAtom(dst_, atom);
        }
      }
      JS_FreeAtom(src_, props[i].atom);
    }
    js_free(src_, props);
    if (!failure.empty()) {
      JS_FreeValue(dst_, out);
      return ErrorObject(dst_, "在不同的 Runtime 之间复制数据失败, " + failure);
    }
    return out;
  }

 private:
  // A big integer made again from its decimal text.
  JSValue CopyBigInt(JSValueConst v) {
    const std::string digits = ToStdString(src_, v);
    JSValue global = JS_GetGlobalObject(dst_);
    JSValue ctor = JS_GetPropertyStr(dst_, global, "BigInt");
    JS_FreeValue(dst_, global);
    JSValue text = JS_NewStringLen(dst_, digits.data(), digits.size());
    JSValue out = JS_Call(dst_, ctor, JS_UNDEFINED, 1, &text);
    JS_FreeValue(dst_, text);
    JS_FreeValue(dst_, ctor);
    if (JS_IsException(out)) {
      JSValue e = JS_GetException(dst_);
      const std::string why = ToStdString(dst_, e);
      JS_FreeValue(dst_, e);
      return ErrorObject(dst_, "在不同的 Runtime 之间复制数据失败, " + why);
    }
    return out;
  }

  bool IsDate(JSValueConst v) {
    JSValue s = JS_GetPropertyStr(src_, v, "constructor");
    JSValue n = JS_IsObject(s) ? JS_GetPropertyStr(src_, s, "name") : JS_UNDEFINED;
    const bool date = ToStdString(src_, n) == "Date";
    JS_FreeValue(src_, n);
    JS_FreeValue(src_, s);
    return date;
  }

  JSContext* src_;
  JSContext* dst_;
  std::unordered_map<void*, JSValue> done_;  // source object -> its copy
};

// ---- script-facing functions ----

JSClassID HandleClass() {
  static const JSClassID id = [] {
    JSClassID i = 0;
    JS_NewClassID(&i);
    return i;
  }();
  return id;
}

// The native object behind a script function: a data context or the registry.
struct Handle {
  std::shared_ptr<DataContext> data;
  ManagedContext* registry = nullptr;
};

void FinalizeHandle(JSRuntime*, JSValue v) { delete static_cast<Handle*>(JS_GetOpaque(v, HandleClass())); }

JSValue NewHandle(JSContext* ctx, Handle h) {
  JSRuntime* rt = JS_GetRuntime(ctx);
  if (!JS_IsRegisteredClass(rt, HandleClass())) {
    JSClassDef def{};
    def.class_name = "ContextHandle";
    def.finalizer = FinalizeHandle;
    JS_NewClass(rt, HandleClass(), &def);
  }
  JSValue obj = JS_NewObjectClass(ctx, static_cast<int>(HandleClass()));
  JS_SetOpaque(obj, new Handle(std::move(h)));
  return obj;
}

Handle* HandleOf(JSValueConst v) { return static_cast<Handle*>(JS_GetOpaque(v, HandleClass())); }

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
  JSValue h = NewHandle(ctx, Handle{std::move(dc), nullptr});
  JSValue obj = JS_NewObject(ctx);
  const std::pair<const char*, int> members[] = {{"put", kPut},         {"containsKey", kContainsKey},
                                                 {"get", kGet},         {"remove", kRemove},
                                                 {"getAndRemove", kGetAndRemove}, {"clear", kClear}};
  for (const auto& [name, op] : members) {
    JS_SetPropertyStr(ctx, obj, name, JS_NewCFunctionData(ctx, scriptenv::NativeData<DataCall>, 2, op, 1, &h));
  }
  JS_FreeValue(ctx, h);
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
  JSValue global = JS_GetGlobalObject(ctx);
  JSAtom atom = JS_NewAtomLen(ctx, name.data(), name.size());
  if (JS_DeleteProperty(ctx, global, atom, 0) < 0) JS_FreeValue(ctx, JS_GetException(ctx));
  JS_FreeAtom(ctx, atom);
  JS_FreeValue(ctx, global);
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
      value_(JS_DupValue(owner_ctx, v)),
      owner_(std::move(owner)) {}

DataValue::~DataValue() {
  JS_FreeValue(ctx_, value_);
  JS_FreeContext(ctx_);
}

// ---- DataContext ----

void DataContext::Put(const std::string& key, std::shared_ptr<DataValue> v) {
  std::shared_ptr<DataValue> old;
  {
    std::unique_lock lk(lock_);
    auto& slot = data_[key];
    old.swap(slot);
    slot = std::move(v);
  }
  // `old` is released here, outside the lock.
}

bool DataContext::ContainsKey(const std::string& key) const {
  std::shared_lock lk(lock_);
  return data_.count(key) != 0;
}

std::shared_ptr<DataValue> DataContext::Get(const std::string& key) const {
  std::shared_lock lk(lock_);
  auto it = data_.find(key);
  return it == data_.end() ? nullptr : it->second;
}

std::shared_ptr<DataValue> DataContext::GetAndRemove(const std::string& key) {
  std::unique_lock lk(lock_);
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
    std::unique_lock lk(lock_);
    old.swap(data_);
  }
}

// ---- ManagedContext ----

std::shared_ptr<DataContext> ManagedContext::Open(Map& m, std::shared_mutex& mu,
                                                  const std::string& id, const char* line) {
  {
    std::shared_lock lk(mu);
    if (auto it = m.find(id); it != m.end()) return it->second;
  }
  std::unique_lock lk(mu);
  if (auto it = m.find(id); it != m.end()) return it->second;
  auto dc = std::make_shared<DataContext>();
  m.emplace(id, dc);
  std::printf(line, id.c_str(), static_cast<int>(m.size()));
  std::fflush(stdout);
  return dc;
}

std::shared_ptr<DataContext> ManagedContext::GetContext(const std::string& id) {
  return Open(contexts_, lock_, id, "创建上下文, contextId = %s, 共有 %d 个上下文对象\r\n");
}

void ManagedContext::RemoveContext(const std::string& id) {
  std::unique_lock lk(lock_);
  contexts_.erase(id);
}

std::vector<std::string> ManagedContext::GetContextIds() const {
  std::shared_lock lk(lock_);
  std::vector<std::string> ids;
  for (const auto& [id, dc] : contexts_) ids.push_back(id);
  return ids;
}

std::shared_ptr<DataContext> ManagedContext::GetDeviceContext(const std::string& key) {
  return Open(deviceContexts_, deviceLock_, key, "创建设备上下文, deviceId = %s, 共有 %d 个上下文对象\r\n");
}

void ManagedContext::RemoveDeviceContext(const std::string& key) {
  std::unique_lock lk(deviceLock_);
  deviceContexts_.erase(key);
}

std::vector<std::string> ManagedContext::GetDeviceContextIds() const {
  std::shared_lock lk(deviceLock_);
  std::vector<std::string> ids;
  for (const auto& [id, dc] : deviceContexts_) ids.push_back(id);
  return ids;
}

void ManagedContext::Intersection(const std::vector<std::string>& customIds) {
  Map kept;
  {
    std::unique_lock lk(deviceLock_);
    for (const auto& id : customIds) {
      if (auto it = deviceContexts_.find(id); it != deviceContexts_.end()) kept.emplace(id, it->second);
    }
    kept.swap(deviceContexts_);
  }
  // The dropped contexts (now in `kept`) are released outside the lock.
}

core::Status ManagedContext::Attach(JSContext* ctx, JSValueConst target) {
  (void)OwnerId(ctx);
  JSValue h = NewHandle(ctx, Handle{nullptr, this});
  const std::pair<const char*, int> members[] = {
      {"getContext", kGetContext},       {"removeContext", kRemoveContext},
      {"getContextIds", kGetContextIds}, {"getDeviceContext", kGetDevice},
      {"removeDeviceContext", kRemoveDevice}, {"getDeviceContextIds", kGetDeviceIds}};
  for (const auto& [name, op] : members) {
    if (JS_SetPropertyStr(ctx, target, name, JS_NewCFunctionData(ctx, scriptenv::NativeData<RegistryCall>, 1, op, 1, &h)) < 0) {
      JS_FreeValue(ctx, h);
      JS_FreeValue(ctx, JS_GetException(ctx));
      return core::Errorf("attach {} failed", name);
    }
  }
  JS_FreeValue(ctx, h);
  return core::Status::Ok();
}

std::string OwnerId(JSContext* ctx) {
  JSValue global = JS_GetGlobalObject(ctx);
  JSValue v = JS_GetPropertyStr(ctx, global, "__owner_id__");
  if (JS_IsException(v)) v = JS_GetException(ctx);  // e.g. a throwing getter: draw a new id
  std::string id;
  if (JS_IsString(v)) {
    id = ToStdString(ctx, v);
  } else {
    uuid_t u;
    uuid_generate_random(u);
    char text[37];
    uuid_unparse_lower(u, text);
    id = text;
    // A read-only copy for scripts; identity itself is the instance.
    if (JS_DefinePropertyValueStr(ctx, global, "__owner_id__", JS_NewString(ctx, text), JS_PROP_ENUMERABLE) < 0) {
      JS_FreeValue(ctx, JS_GetException(ctx));
    }
  }
  JS_FreeValue(ctx, v);
  JS_FreeValue(ctx, global);
  return id;
}

JSValue CopyValue(JSContext* src, JSValueConst v, JSContext* dst) { return Copier(src, dst).Copy(v, 0); }

}  // namespace context
