// Script objects that own one C++ value, deleted when the engine collects
// the object. Used to hand native state (addresses, sockets, caches, a
// logging context) to functions made with JS_NewCFunctionData. Each T has a
// class of its own; the name given on first use on a runtime is the one
// scripts see.
//
// Thread-safety: the class id is made once per process; the class is
// registered per runtime on first use, on the thread using that runtime.
#pragma once

#include <quickjs.h>

#include <memory>
#include <utility>

namespace scriptenv {

template <class T>
class Opaque {
 public:
  // A new object holding a T made from `args` (types that cannot move are
  // made in place); JS_EXCEPTION when the engine is out of memory.
  template <class... A>
  static JSValue Make(JSContext* ctx, const char* name, A&&... args) {
    auto held = std::make_unique<T>(std::forward<A>(args)...);
    JSRuntime* rt = JS_GetRuntime(ctx);
    if (!JS_IsRegisteredClass(rt, Id())) {
      JSClassDef def{};
      def.class_name = name;
      def.finalizer = Finalize;
      if (JS_NewClass(rt, Id(), &def) != 0) return JS_ThrowOutOfMemory(ctx);
    }
    JSValue obj = JS_NewObjectClass(ctx, static_cast<int>(Id()));
    if (!JS_IsException(obj)) JS_SetOpaque(obj, held.release());
    return obj;
  }
  // A new object holding `value`; `name` is the class name scripts see.
  static JSValue New(JSContext* ctx, const char* name, T value) { return Make(ctx, name, std::move(value)); }
  // The value held by an object made here; nullptr for any other value.
  static T* Get(JSValueConst v) { return static_cast<T*>(JS_GetOpaque(v, Id())); }

 private:
  static JSClassID Id() {
    static const JSClassID kId = [] {
      JSClassID i = 0;
      JS_NewClassID(&i);
      return i;
    }();
    return kId;
  }
  static void Finalize(JSRuntime*, JSValue v) { delete Get(v); }
};

}  // namespace scriptenv
