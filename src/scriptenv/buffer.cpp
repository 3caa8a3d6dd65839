#include "scriptenv/buffer.h"

#include <cmath>
#include <limits>

#include "errors/response_error.h"

namespace scriptenv {
namespace {

// A property read as the engine's integer conversion; -1 when it does not exist.
int64_t IntegerProperty(JSContext* ctx, JSValueConst obj, const char* name) {
  JSAtom atom = JS_NewAtom(ctx, name);
  const int has = JS_HasProperty(ctx, obj, atom);
  int64_t out = -1;
  if (has > 0) {
    JSValue v = JS_GetProperty(ctx, obj, atom);
    double d = 0;
    if (JS_IsException(v) || JS_ToFloat64(ctx, &d, v) != 0) {
      JS_FreeValue(ctx, JS_GetException(ctx));
      d = 0;
    }
    JS_FreeValue(ctx, v);
    if (std::isnan(d)) d = 0;
    d = std::trunc(d);
    if (d > static_cast<double>(std::numeric_limits<int64_t>::max()) / 2) d = 4.6e18;
    if (d < static_cast<double>(std::numeric_limits<int64_t>::min()) / 2) d = -4.6e18;
    out = static_cast<int64_t>(d);
  } else if (has < 0) {
    JS_FreeValue(ctx, JS_GetException(ctx));
  }
  JS_FreeAtom(ctx, atom);
  return out;
}

// The pending exception's text, also on a context no Vm made.
std::string PendingText(JSContext* ctx) {
  if (Vm* vm = Vm::From(ctx)) return vm->TakeException();
  JS_FreeValue(ctx, JS_GetException(ctx));
  return "调用 Buffer.from 失败";
}

}  // namespace

bool IsBuffer(JSContext* ctx, JSValueConst v) {
  if (!JS_IsObject(v)) return false;
  JSAtom atom = JS_NewAtom(ctx, "buffer");
  const int has = JS_HasProperty(ctx, v, atom);
  JS_FreeAtom(ctx, atom);
  if (has < 0) JS_FreeValue(ctx, JS_GetException(ctx));
  return has > 0;
}

core::Result<BufferBytes> BufferToBytes(JSContext* ctx, JSValueConst v) {
  if (!JS_IsObject(v)) return errors::New400Response(100040007, "参数格式非Object");
  if (!IsBuffer(ctx, v)) return errors::New400Response(100040008, "未找到buffer");
  // Script getters may run here: read the numbers before taking any pointer.
  const int64_t offset = IntegerProperty(ctx, v, "offset");
  const int64_t length = IntegerProperty(ctx, v, "length");
  Value storage(ctx, JS_GetPropertyStr(ctx, v, "buffer"));
  size_t size = 0;
  uint8_t* data = JS_IsObject(storage.get()) ? JS_GetArrayBuffer(ctx, &size, storage.get()) : nullptr;
  if (data == nullptr) {
    JS_FreeValue(ctx, JS_GetException(ctx));
    return errors::New400Response(100040009, "参数格式非arrayBuffer");
  }
  const auto s = static_cast<int64_t>(size);
  if (offset >= 0 && length >= 0 && offset < s && offset + length <= s) {
    // `storage` keeps the ArrayBuffer (and so `data`) alive with the bytes.
    return BufferBytes(std::move(storage), std::span<const uint8_t>(data + offset, static_cast<size_t>(length)));
  }
  return errors::New400ErrResponse(100040010, nlohmann::json{{"offset", offset}, {"length", length}},
                                   "offset {} 或 length {} 超出 buffer 大小", offset, length);
}

core::Result<Value> BytesToBuffer(JSContext* ctx, std::span<const uint8_t> bytes) {
  JSValue global = JS_GetGlobalObject(ctx);
  Value buffer(ctx, JS_GetPropertyStr(ctx, global, "Buffer"));
  JS_FreeValue(ctx, global);
  if (JS_IsException(buffer.get())) {
    JS_FreeValue(ctx, JS_GetException(ctx));
    buffer = Value();
  }
  if (JS_IsUndefined(buffer.get()) || JS_IsNull(buffer.get())) {
    return errors::New400Response(100040011, "未加载Buffer");
  }
  Value from(ctx, JS_GetPropertyStr(ctx, buffer.get(), "from"));
  if (JS_IsException(from.get())) {
    JS_FreeValue(ctx, JS_GetException(ctx));
    return errors::New400Response(100040012, "未加载Buffer from方法");
  }
  if (JS_IsUndefined(from.get()) || JS_IsNull(from.get())) {
    return errors::New400Response(100040012, "未加载Buffer from方法");
  }
  if (!JS_IsFunction(ctx, from.get())) {
    return errors::New400Response(100040013, "Buffer from方法类型非FunctionCall");
  }
  return BytesToBufferWith(ctx, buffer.get(), from.get(), bytes);
}

core::Result<Value> BytesToBufferWith(JSContext* ctx, JSValueConst buffer, JSValueConst from,
                                      std::span<const uint8_t> bytes) {
  JSValue ab = JS_NewArrayBufferCopy(ctx, bytes.data(), bytes.size());
  if (JS_IsException(ab)) return core::Error(PendingText(ctx));
  // The engine reads offset and length from the argument list whatever its count.
  JSValue ctor_args[3] = {ab, JS_UNDEFINED, JS_UNDEFINED};
  Value array(ctx, JS_NewTypedArray(ctx, 3, ctor_args, JS_TYPED_ARRAY_UINT8));
  JS_FreeValue(ctx, ab);
  if (JS_IsException(array.get())) return core::Error(PendingText(ctx));
  JSValueConst args[1] = {array.get()};
  JSValue r = JS_Call(ctx, from, buffer, 1, args);
  if (JS_IsException(r)) {
    if (Vm* vm = Vm::From(ctx)) return core::Error(vm->TakeException());
    JS_FreeValue(ctx, JS_GetException(ctx));
    return core::Error("调用 Buffer.from 失败");
  }
  return Value(ctx, r);
}

}  // namespace scriptenv
