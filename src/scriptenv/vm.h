// Script engine instances (QuickJS) with the preloaded globals every user
// script can count on: Buffer, lodash/_, cryptoJs/CryptoJS, moment, xmlJs,
// formulajsformulajs/formulajs, iconvLite/iconv, bcd, console, _state and
// crypto.getRandomValues.
//
// The libraries are compiled to bytecode at build time and embedded. Every
// library global (and alias) is an accessor that runs its library on first
// access and then becomes a plain data property, so a fresh instance is cheap
// and scripts see no difference from eager loading (assignments replace the
// accessor; while a library runs, the ones after it are not yet defined).
//
// Threading: a Runtime (heap, garbage collector, interrupt handler) and every
// Vm on it are used by one thread at a time. A thread that takes over a
// runtime from another must call Runtime::Enter() first (the engine checks
// the native stack against the thread that used it last). Typical uses:
//  - a pool of parse instances on one runtime, all used by the receive thread
//    (values can move between them);
//  - one runtime per command instance, dropped after the command;
//  - a long-lived timer instance run by scheduler threads one run at a time,
//    each run starting with Enter().
// A Vm keeps its Runtime alive; destroy every value of a Vm before the Vm.
#pragma once

#include <quickjs.h>

#include <array>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/status.h"

namespace scriptenv {

class Runtime {
 public:
  static std::shared_ptr<Runtime> New();
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  JSRuntime* get() const { return rt_; }
  // Call on the thread that is about to use this runtime, when it changed.
  void Enter() { JS_UpdateStackTop(rt_); }

 private:
  explicit Runtime(JSRuntime* rt) : rt_(rt) {}
  JSRuntime* rt_;
};

// An owned engine value, freed exactly once.
class Value {
 public:
  Value() = default;
  Value(JSContext* ctx, JSValue v) : ctx_(ctx), v_(v) {}
  ~Value() { reset(); }
  Value(Value&& o) noexcept : ctx_(o.ctx_), v_(o.v_) { o.v_ = JS_UNDEFINED; }
  Value& operator=(Value&& o) noexcept {
    if (this != &o) {
      reset();
      ctx_ = o.ctx_;
      v_ = o.v_;
      o.v_ = JS_UNDEFINED;
    }
    return *this;
  }
  Value(const Value&) = delete;
  Value& operator=(const Value&) = delete;

  JSValueConst get() const { return v_; }
  // Gives up ownership.
  JSValue release() {
    JSValue v = v_;
    v_ = JS_UNDEFINED;
    return v;
  }
  void reset() {
    if (ctx_ != nullptr) JS_FreeValue(ctx_, v_);
    v_ = JS_UNDEFINED;
  }

 private:
  JSContext* ctx_ = nullptr;
  JSValue v_ = JS_UNDEFINED;
};

inline constexpr size_t kLibraryCount = 8;

class Vm {
 public:
  ~Vm();
  Vm(const Vm&) = delete;
  Vm& operator=(const Vm&) = delete;

  JSContext* ctx() const { return ctx_; }
  const std::shared_ptr<Runtime>& runtime() const { return rt_; }
  // The instance behind an engine context made here.
  static Vm* From(JSContext* ctx) { return static_cast<Vm*>(JS_GetContextOpaque(ctx)); }

  // Runs a non-strict global script; the result, or the exception's text.
  core::Result<Value> Eval(std::string_view code, const std::string& name);
  // The text of the pending exception (clears it), e.g. "TypeError: x is not a function".
  std::string TakeException();

  // The value of library `index` (running it on first use); an exception on failure.
  JSValue Library(size_t index);
  // The library running right now, or -1.
  int loading() const { return loading_; }

 private:
  friend core::Result<std::unique_ptr<Vm>> GetVm(std::shared_ptr<Runtime> rt);
  Vm(std::shared_ptr<Runtime> rt, JSContext* ctx);

  std::shared_ptr<Runtime> rt_;  // first member: released after the context
  JSContext* ctx_;
  std::array<JSValue, kLibraryCount> libs_;
  int loading_ = -1;
};

// A new instance on a runtime of its own.
core::Result<std::unique_ptr<Vm>> GetVm();
// A new instance on `rt` (instances of one runtime can share values).
core::Result<std::unique_ptr<Vm>> GetVm(std::shared_ptr<Runtime> rt);
// GetVm, then `callback` (when given) with the instance; its failure is returned instead.
core::Result<std::unique_ptr<Vm>> GetVmCallback(const std::function<core::Status(Vm&)>& callback);

}  // namespace scriptenv
