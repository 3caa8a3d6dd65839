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
// Code outside this folder writes its natives against Args and Value and
// makes them with NewFunction:
//
//   scriptenv::Value Send(const scriptenv::Args& args, Target& target);
//   client.Set("send", scriptenv::NewFunction<Target, Send>(realm, "Target", 1, Target{...}));
//
// A native returns a value, realm.NewError(...) to hand an Error back, or
// realm.Throw(...) / realm.Exception() to throw.
//
// Thread-safety: stateless; a function's state is used by the thread running
// its instance.
#pragma once

#include <quickjs.h>

#include <exception>
#include <utility>

#include "scriptenv/opaque.h"
#include "scriptenv/value.h"

namespace scriptenv {

// `r` unchanged, or the run's stop (uncatchable) in its place when the run
// has to stop now; frees `r` then.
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

// The arguments of one native call, borrowed for its duration.
class Args {
 public:
  Args(JSContext* ctx, JSValueConst self, int argc, JSValueConst* argv)
      : ctx_(ctx), self_(self), argc_(argc), argv_(argv) {}

  Realm realm() const { return Realm(ctx_); }
  // How many arguments the script passed.
  size_t size() const { return static_cast<size_t>(argc_); }
  // Argument `i`; undefined beyond those passed.
  Ref operator[](size_t i) const { return Ref(ctx_, i < size() ? argv_[i] : JS_UNDEFINED); }
  // `this` of the call.
  Ref Self() const { return Ref(ctx_, self_); }

 private:
  JSContext* ctx_;
  JSValueConst self_;
  int argc_;
  JSValueConst* argv_;
};

namespace native_call {
template <Value (*F)(const Args&)>
JSValue Plain(JSContext* ctx, JSValueConst self, int argc, JSValueConst* argv) {
  return F(Args(ctx, self, argc, argv)).release();
}
template <class State, Value (*F)(const Args&, State&)>
JSValue WithState(JSContext* ctx, JSValueConst self, int argc, JSValueConst* argv, int, JSValue* data) {
  return F(Args(ctx, self, argc, argv), *Opaque<State>::Get(data[0])).release();
}
}  // namespace native_call

// A script function named `name` that takes `length` arguments and runs F.
template <Value (*F)(const Args&)>
Value NewFunction(Realm realm, const char* name, int length) {
  return Value(realm.get(), JS_NewCFunction(realm.get(), Native<native_call::Plain<F>>, name, length));
}

// A script function (without a name) that takes `length` arguments and runs F
// with `state`, which lives as long as the function; `kind` names the state's
// class. The exception marker when the engine is out of memory.
template <class State, Value (*F)(const Args&, State&)>
Value NewFunction(Realm realm, const char* kind, int length, State state) {
  JSContext* ctx = realm.get();
  const Value holder(ctx, Opaque<State>::New(ctx, kind, std::move(state)));
  if (holder.IsException()) return realm.Exception();
  JSValue data[1] = {holder.get()};  // the function keeps a reference of its own
  return Value(ctx, JS_NewCFunctionData(ctx, NativeData<native_call::WithState<State, F>>, length, 0, 1, data));
}

}  // namespace scriptenv
