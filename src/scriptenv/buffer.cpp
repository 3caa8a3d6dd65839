/*
 * Converts between script Buffer objects and native bytes, reporting malformed script values as
 * coded 400 responses. Reading goes through BufferToBytes, which checks the value with IsBuffer,
 * fetches the numbers and then the storage, and returns a view sharing the script's memory.
 * Writing starts in BytesToBuffer, which looks up the global Buffer and its from function and
 * hands both to BytesToBufferWith; a caller that already holds the two can go there directly.
 * Engine exceptions met on the way are cleared or turned into the returned error.
 */
#include "scriptenv/buffer.h"

#include <cmath>
#include <limits>

#include "errors/response_error.h"
#include "scriptenv/vm.h"

namespace scriptenv {
namespace {

// A property read as the engine's integer conversion; -1 when it does not exist.
int64_t IntegerProperty(JSContext* ctx, JSValueConst obj, const char* name) {
  const Atom atom = Atom::New(ctx, name);
  const int has = JS_HasProperty(ctx, obj, atom.get());
  int64_t out = -1;
  if (has > 0) {
    const Value v(ctx, JS_GetProperty(ctx, obj, atom.get()));
    double d = 0;
    // A throwing getter or a failed conversion counts as 0, while an absent property keeps -1 and
    // is refused later by the range check.
    if (JS_IsException(v.get()) || JS_ToFloat64(ctx, &d, v.get()) != 0) {
      ClearException(ctx);
      d = 0;
    }
    if (std::isnan(d)) d = 0;
    d = std::trunc(d);
    // Clamping near half the int64 range keeps the cast defined and leaves room for adding two
    // results: 1e300 becomes 4.6e18, and two of those sum to 9.2e18, still below the limit of
    // about 9.22e18.
    if (d > static_cast<double>(std::numeric_limits<int64_t>::max()) / 2) d = 4.6e18;
    if (d < static_cast<double>(std::numeric_limits<int64_t>::min()) / 2) d = -4.6e18;
    out = static_cast<int64_t>(d);
  } else if (has < 0) {
    ClearException(ctx);
  }
  return out;
}

// The pending exception's text, also on a context no Vm made.
std::string PendingText(JSContext* ctx) {
  if (Vm::From(ctx) != nullptr) return Realm(ctx).TakeException();
  ClearException(ctx);
  return "调用 Buffer.from 失败";
}

}  // namespace

bool IsBuffer(Ref value) {
  JSContext* ctx = value.context();
  JSValueConst v = value.get();
  if (!JS_IsObject(v)) return false;
  const int has = JS_HasProperty(ctx, v, Atom::New(ctx, "buffer").get());
  // A proxy whose has trap throws counts as having no buffer.
  if (has < 0) ClearException(ctx);
  return has > 0;
}

core::Result<BufferBytes> BufferToBytes(Ref value) {
  JSContext* ctx = value.context();
  JSValueConst v = value.get();
  if (!JS_IsObject(v)) return errors::New400Response(kNotObjectCode, "参数格式非Object");
  if (!IsBuffer(value)) return errors::New400Response(kNoBufferCode, "未找到buffer");
  // Script getters may run here: read the numbers before taking any pointer.
  const int64_t offset = IntegerProperty(ctx, v, "offset");
  const int64_t length = IntegerProperty(ctx, v, "length");
  Value storage(ctx, JS_GetPropertyStr(ctx, v, "buffer"));
  size_t size = 0;
  // The getter may have thrown, and JS_GetArrayBuffer itself throws for an object of another
  // class; both end with null data and a pending exception to clear.
  uint8_t* data = JS_IsObject(storage.get()) ? JS_GetArrayBuffer(ctx, &size, storage.get()) : nullptr;
  if (data == nullptr) {
    ClearException(ctx);
    return errors::New400Response(kNotArrayBufferCode, "参数格式非arrayBuffer");
  }
  const auto s = static_cast<int64_t>(size);
  // With 8 bytes of storage, offset 4 and length 4 pass since 8 <= 8, while offset 6 and length 4
  // fail.
  if (offset >= 0 && length >= 0 && offset < s && offset + length <= s) {
    // `storage` keeps the ArrayBuffer (and so `data`) alive with the bytes.
    return BufferBytes(std::move(storage), std::span<const uint8_t>(data + offset, static_cast<size_t>(length)));
  }
  return errors::New400ErrResponse(kOutOfRangeCode, nlohmann::json{{"offset", offset}, {"length", length}},
                                   "offset {} 或 length {} 超出 buffer 大小", offset, length);
}

core::Result<Value> BytesToBuffer(Realm realm, std::span<const uint8_t> bytes) {
  JSContext* ctx = realm.get();
  Value buffer;
  {
    const Value global(ctx, JS_GetGlobalObject(ctx));
    buffer = Value(ctx, JS_GetPropertyStr(ctx, global.get(), "Buffer"));
  }
  if (JS_IsException(buffer.get())) {
    ClearException(ctx);
    buffer = Value();
  }
  if (JS_IsUndefined(buffer.get()) || JS_IsNull(buffer.get())) {
    return errors::New400Response(kNoBufferClassCode, "未加载Buffer");
  }
  Value from(ctx, JS_GetPropertyStr(ctx, buffer.get(), "from"));
  if (JS_IsException(from.get())) {
    ClearException(ctx);
    return errors::New400Response(kNoBufferFromCode, "未加载Buffer from方法");
  }
  if (JS_IsUndefined(from.get()) || JS_IsNull(from.get())) {
    return errors::New400Response(kNoBufferFromCode, "未加载Buffer from方法");
  }
  if (!JS_IsFunction(ctx, from.get())) {
    return errors::New400Response(kBufferFromNotFunctionCode, "Buffer from方法类型非FunctionCall");
  }
  return BytesToBufferWith(buffer, from, bytes);
}

core::Result<Value> BytesToBufferWith(Ref buffer, Ref from, std::span<const uint8_t> bytes) {
  JSContext* ctx = from.context();
  // One copy: Buffer.from of an ArrayBuffer makes a view of it, where a
  // typed array would be copied once more.
  Value ab(ctx, JS_NewArrayBufferCopy(ctx, bytes.data(), bytes.size()));
  if (JS_IsException(ab.get())) return core::Error(PendingText(ctx));
  JSValueConst args[1] = {ab.get()};
  // Buffer is passed as the receiver because a from function may rely on its this. The call only
  // borrows ab, whose local reference is released on return.
  Value r(ctx, JS_Call(ctx, from.get(), buffer.get(), 1, args));
  if (JS_IsException(r.get())) return core::Error(PendingText(ctx));
  return r;
}

}  // namespace scriptenv
