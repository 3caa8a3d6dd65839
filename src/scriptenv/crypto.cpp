/*
 * Gives scripts a getRandomValues function that writes kernel random bytes straight into the
 * storage behind the typed array it is given.
 */
#include "scriptenv/crypto.h"

#include <sys/random.h>

#include "scriptenv/native.h"

namespace scriptenv {
namespace {

// crypto.getRandomValues(typedArray): fills it from the kernel's generator.
JSValue GetRandomValues(JSContext* ctx, JSValueConst, int argc, JSValueConst* argv) {
  if (argc < 1) return JS_ThrowTypeError(ctx, "getRandomValues: a typed array is required");
  size_t offset = 0, length = 0, bytes_per_element = 0;
  Value buf(ctx, JS_GetTypedArrayBuffer(ctx, argv[0], &offset, &length, &bytes_per_element));
  if (buf.IsException()) return JS_EXCEPTION;
  size_t size = 0;
  // The typed array argument keeps its storage alive while we write.
  uint8_t* p = JS_GetArrayBuffer(ctx, &size, buf.get());
  buf.reset();
  if (p == nullptr) return JS_EXCEPTION;
  // The length is in bytes, not elements: a Uint32Array of 16384 elements is exactly 65536 and
  // passes. The check precedes the loop, so a refused array is left untouched.
  if (length > 65536) return JS_ThrowRangeError(ctx, "getRandomValues: more than 65536 bytes");
  // getrandom may deliver fewer bytes than asked, so the loop continues after those already
  // written. An empty array skips it.
  for (size_t done = 0; done < length;) {
    const ssize_t n = ::getrandom(p + offset + done, length - done, 0);
    if (n <= 0) return JS_ThrowInternalError(ctx, "getRandomValues: no random bytes");
    done += static_cast<size_t>(n);
  }
  // The argument is only borrowed, so the returned value needs a reference of its own.
  return JS_DupValue(ctx, argv[0]);
}

}  // namespace

core::Status InstallCrypto(Vm& vm) {
  JSContext* ctx = vm.ctx();
  const Value crypto(ctx, JS_NewObject(ctx));
  crypto.Set("getRandomValues", Value(ctx, JS_NewCFunction(ctx, Native<GetRandomValues>, "getRandomValues", 1)));
  vm.realm().Global().Set("crypto", crypto.Own());
  return core::Status::Ok();
}

}  // namespace scriptenv
