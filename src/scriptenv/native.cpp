/*
 * Swaps a native's result for the run's stop once StopIfExpired reports true, first dropping the
 * value or pending exception.
 */
#include "scriptenv/native.h"

#include "scriptenv/runtime.h"

namespace scriptenv {

JSValue AfterNative(JSContext* ctx, JSValue r) noexcept {
  Runtime* rt = Runtime::From(JS_GetRuntime(ctx));
  if (rt == nullptr || !rt->StopIfExpired()) return r;
  if (JS_IsException(r)) {
    ClearException(ctx);
  } else {
    JS_FreeValue(ctx, r);
  }
  return ThrowStop(ctx);
}

}  // namespace scriptenv
