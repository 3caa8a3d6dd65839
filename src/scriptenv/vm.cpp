#include "scriptenv/vm.h"

namespace scriptenv {

Vm::Vm(std::shared_ptr<Runtime> rt, JSContext* ctx) : rt_(std::move(rt)), ctx_(ctx) { JS_SetContextOpaque(ctx_, this); }

Vm::~Vm() {
  // Values kept elsewhere can keep the engine context alive after this
  // instance is gone: nothing may reach it through the context any more.
  JS_SetContextOpaque(ctx_, nullptr);
  JS_FreeContext(ctx_);
  // The instance's objects form cycles through their engine context; collect
  // them now rather than when the runtime goes, so native state held by them
  // (a context store handle, say) is released with the instance even while
  // other instances or stored values keep the runtime alive.
  JS_RunGC(rt_->get());
}

core::Result<Value> Vm::Eval(std::string_view code, const std::string& name) {
  // QuickJS wants a terminating NUL after the text.
  const std::string src(code);
  Value v(ctx_, JS_Eval(ctx_, src.c_str(), src.size(), name.c_str(), JS_EVAL_TYPE_GLOBAL));
  if (v.IsException()) return core::Error(TakeException());
  return v;
}

core::Result<std::unique_ptr<Vm>> GetVm(std::shared_ptr<Runtime> rt, std::span<const Extension> extensions) {
  JSContext* ctx = JS_NewContext(rt->get());
  if (ctx == nullptr) return core::Error("cannot create a script instance");
  std::unique_ptr<Vm> vm(new Vm(std::move(rt), ctx));
  for (const Extension& e : extensions) {
    if (core::Status st = e.install(*vm); !st.ok()) return st;
  }
  return vm;
}

}  // namespace scriptenv
