// Engine instances (QuickJS) and the extensions they are made with.
//
// An instance is made on a runtime (runtime.h) with a list of extensions,
// each of which defines some globals; builtins.h holds the list every user
// script gets and the factory functions that use it. The runtime knows no
// extension: an extension includes this header, never the reverse.
//
// Threading: an instance follows its runtime's rules (runtime.h): one thread
// at a time. A Vm keeps its Runtime alive; destroy every value of a Vm
// before the Vm.
#pragma once

#include <quickjs.h>

#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "core/status.h"
#include "scriptenv/runtime.h"
#include "scriptenv/value.h"

namespace scriptenv {

class Vm;

// One built-in of instances: what it is called, the globals it defines (in
// the order it defines them) and the function that defines them in a new
// instance. A failure of `install` fails the instance's creation.
struct Extension {
  std::string_view name;
  std::span<const std::string_view> globals;
  core::Status (*install)(Vm& vm);
};

class Vm {
 public:
  ~Vm();
  Vm(const Vm&) = delete;
  Vm& operator=(const Vm&) = delete;

  JSContext* ctx() const { return ctx_; }
  Realm realm() const { return Realm(ctx_); }
  const std::shared_ptr<Runtime>& runtime() const { return rt_; }
  // The instance behind an engine context made here; nullptr once the
  // instance is destroyed (its context may live on in values kept elsewhere).
  static Vm* From(JSContext* ctx) { return static_cast<Vm*>(JS_GetContextOpaque(ctx)); }

  // Runs a non-strict global script; the result, or the exception's text.
  core::Result<Value> Eval(std::string_view code, const std::string& name);
  // Realm::TakeException of this instance.
  std::string TakeException() { return realm().TakeException(); }

 private:
  friend core::Result<std::unique_ptr<Vm>> GetVm(std::shared_ptr<Runtime> rt, std::span<const Extension> extensions);
  Vm(std::shared_ptr<Runtime> rt, JSContext* ctx);

  std::shared_ptr<Runtime> rt_;  // first member: released after the context
  JSContext* ctx_;
};

// A new instance on `rt` (instances of one runtime can share values) with the
// globals of `extensions`, installed in their order; the first failure is
// returned. With no extensions: the engine's own globals only.
core::Result<std::unique_ptr<Vm>> GetVm(std::shared_ptr<Runtime> rt, std::span<const Extension> extensions);

}  // namespace scriptenv
