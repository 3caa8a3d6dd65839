// The one boundary between scripts and C++: every native function offered to
// scripts is registered through these wrappers, which turn a C++ exception
// (out of memory, a failed conversion) into a script exception instead of
// letting it unwind through the engine.
//
// A native may run script code of its own (a getter of its argument, a
// library function) and may not let that code's failure through (a missing
// `offset` reads as 0). When the run has to stop meanwhile, the wrappers throw
// the stop on return whatever the native answered, so that a native called in
// a loop can never swallow every stop of its run.
//
// Thread-safety: stateless.
#pragma once

#include <quickjs.h>

#include <exception>

namespace scriptenv {

// `r` unchanged, or the run's stop (uncatchable) in its place when the run
// has to stop now; frees `r` then. Defined with the runtime.
JSValue AfterNative(JSContext* ctx, JSValue r) noexcept;

template <JSValue (*F)(JSContext*, JSValueConst, int, JSValueConst*)>
JSValue Native(JSContext* ctx, JSValueConst self, int argc, JSValueConst* argv) noexcept {
  try {
    return AfterNative(ctx, F(ctx, self, argc, argv));
  } catch (const std::exception& e) {
    return JS_ThrowInternalError(ctx, "%s", e.what());
  } catch (...) {
    return JS_ThrowInternalError(ctx, "native function failed");
  }
}

template <JSValue (*F)(JSContext*, JSValueConst, int, JSValueConst*, int)>
JSValue NativeMagic(JSContext* ctx, JSValueConst self, int argc, JSValueConst* argv, int magic) noexcept {
  try {
    return AfterNative(ctx, F(ctx, self, argc, argv, magic));
  } catch (const std::exception& e) {
    return JS_ThrowInternalError(ctx, "%s", e.what());
  } catch (...) {
    return JS_ThrowInternalError(ctx, "native function failed");
  }
}

template <JSValue (*F)(JSContext*, JSValueConst, int, JSValueConst*, int, JSValue*)>
JSValue NativeData(JSContext* ctx, JSValueConst self, int argc, JSValueConst* argv, int magic, JSValue* data) noexcept {
  try {
    return AfterNative(ctx, F(ctx, self, argc, argv, magic, data));
  } catch (const std::exception& e) {
    return JS_ThrowInternalError(ctx, "%s", e.what());
  } catch (...) {
    return JS_ThrowInternalError(ctx, "native function failed");
  }
}

}  // namespace scriptenv
