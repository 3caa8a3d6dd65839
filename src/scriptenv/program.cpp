/*
 * Compiles source to bytecode in a short-lived runtime, then loads such bytecode into a Vm and
 * calls its handler function. CompileProgram keeps just the name and a copy of the bytes, so its
 * result outlives the compiling runtime. Load comes before Call: it runs the top level, which has
 * to leave a global handler function, and the Handler it returns holds on to that function.
 */
#include "scriptenv/program.h"

#include <optional>

#include <fmt/format.h>

#include "core/assign_or_return.h"

namespace scriptenv {
namespace {

// The pending exception of a failed compilation (cleared): its text, and for
// a syntax error the line and column the engine found it at (1-based).
std::string CompileErrorText(Realm realm) {
  const Value e = realm.TakeExceptionValue();
  std::string text = e.TextOr("[object]");
  if (e.IsError()) {
    const Value line = e.Get("lineNumber");
    const Value column = e.Get("columnNumber");
    if (line.IsNumber() && column.IsNumber() && line.Number() > 0 && column.Number() > 0) {
      text += fmt::format(" (line {}, column {})", static_cast<int64_t>(line.Number()),
                          static_cast<int64_t>(column.Number()));
    }
  }
  realm.ClearException();
  return text;
}

core::Status LoadFailed(LoadError::Step step, std::string text) {
  return core::Status(std::make_shared<const LoadError>(step, std::move(text)));
}

}  // namespace

core::Result<std::shared_ptr<const Program>> CompileProgram(const std::string& source, const std::string& name) {
  // Compiling runs nothing: an instance without built-ins will do.
  auto rt = Runtime::New();
  if (!rt) return core::Error("cannot create a script runtime");
  ASSIGN_OR_RETURN(const std::unique_ptr<Vm> vm, GetVm(std::move(rt), {}));
  JSContext* ctx = vm->ctx();
  const Value fn(
      ctx, JS_Eval(ctx, source.c_str(), source.size(), name.c_str(), JS_EVAL_TYPE_GLOBAL | JS_EVAL_FLAG_COMPILE_ONLY));
  if (fn.IsException()) return core::Error(CompileErrorText(vm->realm()));
  size_t size = 0;
  // Declared after vm, so the buffer is freed while its context still exists.
  const EngineMemory<uint8_t> buf(JS_WriteObject(ctx, &size, fn.get(), JS_WRITE_OBJ_BYTECODE), EngineFree{ctx});
  if (buf == nullptr) return core::Error(vm->TakeException());
  auto p = std::make_shared<Program>();
  p->name = name;
  p->bytecode.assign(buf.get(), buf.get() + size);
  return std::shared_ptr<const Program>(std::move(p));
}

core::Result<Handler> Handler::Load(Vm& vm, const Program& program, Runtime::Clock::duration limit) {
  JSContext* ctx = vm.ctx();
  {
    std::optional<RunDeadline> deadline;
    // A zero or negative limit sets no deadline. Otherwise it spans reading the bytecode and
    // running the top level, and is destroyed with this block.
    if (limit > Runtime::Clock::duration::zero()) deadline.emplace(*vm.runtime(), limit);
    JSValue fn = JS_ReadObject(ctx, program.bytecode.data(), program.bytecode.size(), JS_READ_OBJ_BYTECODE);
    // The engine takes the function it runs.
    const Value r(ctx, JS_IsException(fn) ? fn : JS_EvalFunction(ctx, fn));
    // Bytecode that cannot be read is reported here too, under the same step as a throwing top
    // level.
    if (r.IsException()) return LoadFailed(LoadError::Step::kTopLevel, vm.TakeException());
  }
  Value fn = vm.realm().Global().Get("handler");
  if (fn.IsException()) {
    (void)vm.TakeException();
    return LoadFailed(LoadError::Step::kNoHandler, "");
  }
  // A missing handler reads as undefined and fails here, as does a non-function such as 5.
  if (!fn.IsFunction()) return LoadFailed(LoadError::Step::kNoHandler, "");
  return Handler(vm, std::move(fn));
}

core::Result<Value> Handler::Call(std::span<const Ref> args, ThrownText form) const {
  Value r = fn_.Call(args);
  if (!r.IsException()) return r;
  // After a timeout the error carries no stack, even when the caller asked for one.
  if (form == ThrownText::kMessage || vm_->runtime()->TimedOut()) return core::Error(vm_->TakeException());
  return core::Error(vm_->realm().TakeExceptionWithStack());
}

}  // namespace scriptenv
