#include "scriptenv/program.h"

#include <optional>

#include "scriptenv/owned.h"

namespace scriptenv {
namespace {

// The pending exception's text and, for an Error with one, its stack.
std::string TakeWithStack(Vm& vm) {
  JSContext* ctx = vm.ctx();
  const Value e(ctx, JS_GetException(ctx));
  std::string text;
  {
    const CString s = CString::Of(ctx, e.get());
    text = s ? s.str() : "?";
  }
  if (JS_IsError(ctx, e.get())) {
    const Value stack(ctx, JS_GetPropertyStr(ctx, e.get(), "stack"));
    if (JS_IsString(stack.get())) {
      const CString st = CString::Of(ctx, stack.get());
      if (st && st.size() > 0) text += "\n" + st.str();
    }
  }
  // Whatever reading the exception raised is not the script's failure.
  ClearException(ctx);
  return text;
}

core::Status LoadFailed(LoadError::Step step, std::string text) {
  return core::Status(std::make_shared<const LoadError>(step, std::move(text)));
}

}  // namespace

core::Result<std::shared_ptr<const Program>> CompileProgram(const std::string& source, const std::string& name) {
  auto vm = GetVm();
  if (!vm.ok()) return vm.status();
  JSContext* ctx = (*vm)->ctx();
  const Value fn(
      ctx, JS_Eval(ctx, source.c_str(), source.size(), name.c_str(), JS_EVAL_TYPE_GLOBAL | JS_EVAL_FLAG_COMPILE_ONLY));
  if (JS_IsException(fn.get())) return core::Error((*vm)->TakeException());
  size_t size = 0;
  const EngineMemory<uint8_t> buf(JS_WriteObject(ctx, &size, fn.get(), JS_WRITE_OBJ_BYTECODE), EngineFree{ctx});
  if (buf == nullptr) return core::Error((*vm)->TakeException());
  auto p = std::make_shared<Program>();
  p->name = name;
  p->bytecode.assign(buf.get(), buf.get() + size);
  return std::shared_ptr<const Program>(std::move(p));
}

core::Result<Handler> Handler::Load(Vm& vm, const Program& program, Runtime::Clock::duration limit) {
  JSContext* ctx = vm.ctx();
  {
    std::optional<RunDeadline> deadline;
    if (limit > Runtime::Clock::duration::zero()) deadline.emplace(*vm.runtime(), limit);
    JSValue fn = JS_ReadObject(ctx, program.bytecode.data(), program.bytecode.size(), JS_READ_OBJ_BYTECODE);
    const Value r(ctx, JS_IsException(fn) ? fn : JS_EvalFunction(ctx, fn));  // takes `fn`
    if (JS_IsException(r.get())) return LoadFailed(LoadError::Step::kTopLevel, vm.TakeException());
  }
  const Value global(ctx, JS_GetGlobalObject(ctx));
  Value fn(ctx, JS_GetPropertyStr(ctx, global.get(), "handler"));
  if (JS_IsException(fn.get())) {
    (void)vm.TakeException();
    return LoadFailed(LoadError::Step::kNoHandler, "");
  }
  if (!JS_IsFunction(ctx, fn.get())) return LoadFailed(LoadError::Step::kNoHandler, "");
  return Handler(vm, std::move(fn));
}

core::Result<Value> Handler::Call(std::span<const JSValueConst> args, ThrownText form) const {
  JSContext* ctx = vm_->ctx();
  // The engine takes a mutable array it does not change.
  Value r(ctx,
          JS_Call(ctx, fn_.get(), JS_UNDEFINED, static_cast<int>(args.size()), const_cast<JSValueConst*>(args.data())));
  if (!JS_IsException(r.get())) return r;
  if (form == ThrownText::kMessage || vm_->runtime()->TimedOut()) return core::Error(vm_->TakeException());
  return core::Error(TakeWithStack(*vm_));
}

}  // namespace scriptenv
