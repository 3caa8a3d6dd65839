// The one boundary between scripts and C++: every native function offered to
// scripts is registered through these wrappers, which turn a C++ exception
// (out of memory, a failed conversion) into a script exception instead of
// letting it unwind through the engine.
//
// Thread-safety: stateless.
#pragma once

#include <quickjs.h>

#include <exception>

namespace scriptenv {

template <JSValue (*F)(JSContext*, JSValueConst, int, JSValueConst*)>
JSValue Native(JSContext* ctx, JSValueConst self, int argc, JSValueConst* argv) noexcept {
  try {
    return F(ctx, self, argc, argv);
  } catch (const std::exception& e) {
    return JS_ThrowInternalError(ctx, "%s", e.what());
  } catch (...) {
    return JS_ThrowInternalError(ctx, "native function failed");
  }
}

template <JSValue (*F)(JSContext*, JSValueConst, int, JSValueConst*, int)>
JSValue NativeMagic(JSContext* ctx, JSValueConst self, int argc, JSValueConst* argv, int magic) noexcept {
  try {
    return F(ctx, self, argc, argv, magic);
  } catch (const std::exception& e) {
    return JS_ThrowInternalError(ctx, "%s", e.what());
  } catch (...) {
    return JS_ThrowInternalError(ctx, "native function failed");
  }
}

template <JSValue (*F)(JSContext*, JSValueConst, int, JSValueConst*, int, JSValue*)>
JSValue NativeData(JSContext* ctx, JSValueConst self, int argc, JSValueConst* argv, int magic,
                   JSValue* data) noexcept {
  try {
    return F(ctx, self, argc, argv, magic, data);
  } catch (const std::exception& e) {
    return JS_ThrowInternalError(ctx, "%s", e.what());
  } catch (...) {
    return JS_ThrowInternalError(ctx, "native function failed");
  }
}

}  // namespace scriptenv
