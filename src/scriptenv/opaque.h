// Script objects that own one C++ value, deleted when the engine collects
// the object. Used to hand native state (addresses, sockets) to functions
// made with JS_NewCFunctionData.
//
// Thread-safety: the class id is made once per process; the class is
// registered per runtime on first use, on the thread using that runtime.
#pragma once

#include <quickjs.h>

#include <utility>

namespace scriptenv {

template <class T>
class Opaque {
 public:
  // A new object holding `value`; `name` is the class name scripts see.
  static JSValue New(JSContext* ctx, const char* name, T value) {
    JSRuntime* rt = JS_GetRuntime(ctx);
    if (!JS_IsRegisteredClass(rt, Id())) {
      JSClassDef def{};
      def.class_name = name;
      def.finalizer = Finalize;
      JS_NewClass(rt, Id(), &def);
    }
    JSValue obj = JS_NewObjectClass(ctx, static_cast<int>(Id()));
    if (!JS_IsException(obj)) JS_SetOpaque(obj, new T(std::move(value)));
    return obj;
  }
  // The value held by an object made by New; nullptr for any other value.
  static T* Get(JSValueConst v) { return static_cast<T*>(JS_GetOpaque(v, Id())); }

 private:
  static JSClassID Id() {
    static const JSClassID id = [] {
      JSClassID i = 0;
      JS_NewClassID(&i);
      return i;
    }();
    return id;
  }
  static void Finalize(JSRuntime*, JSValue v) { delete Get(v); }
};

}  // namespace scriptenv
