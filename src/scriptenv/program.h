// Scripts compiled once and run by many engine instances, and the one way
// every kind of user script (parse, command, timer) is made ready in an
// instance and called: the program's top level runs once, under a bound of
// its own within whatever deadline is in force, its global function
// `handler` is looked up, and each call runs under the caller's deadline.
//
// Failures are values. Loading tells its two failures apart (LoadError) so
// that each kind of script reports them in its own words.
//
// Thread-safety: a Program is immutable and may be shared by any number of
// threads and instances. A Handler belongs to its instance and follows the
// instance's rules (vm.h): one thread at a time, destroyed before the Vm.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "core/status.h"
#include "scriptenv/vm.h"

namespace scriptenv {

// A non-strict global script as bytecode.
struct Program {
  std::string name;  // the source name in stack traces
  std::vector<uint8_t> bytecode;
};

// Compiles `source` under `name`. On failure the engine's syntax error,
// followed by where it is: "SyntaxError: expecting ']' (line 3, column 12)".
core::Result<std::shared_ptr<const Program>> CompileProgram(const std::string& source, const std::string& name);

// Why Handler::Load failed. Text() is the engine's text for kTopLevel (the
// exception of the top level, or the stop of its run) and empty for
// kNoHandler; callers put it into their own message.
class LoadError : public core::ErrorImpl {
 public:
  enum class Step { kTopLevel, kNoHandler };
  LoadError(Step step, std::string text) : step_(step), text_(std::move(text)) {}
  Step step() const { return step_; }
  std::string Text() const override { return text_; }

 private:
  Step step_;
  std::string text_;
};

// How a call's exception is put into its error's text.
enum class ThrownText {
  kMessage,    // the exception as text (Vm::TakeException)
  kWithStack,  // the same, followed by a line break and the script's stack when there is one
};

class Handler {
 public:
  // Runs the top level of `program` in `vm` and takes its global `handler`.
  // A positive `limit` bounds the top level on its own (never beyond a
  // deadline already in force); otherwise only the deadline in force does.
  // Fails with a LoadError.
  static core::Result<Handler> Load(Vm& vm, const Program& program, Runtime::Clock::duration limit);

  Handler(Handler&&) noexcept = default;
  Handler& operator=(Handler&&) noexcept = default;

  // handler(args...) with `this` undefined, under the deadline in force. A
  // run stopped by its runtime fails with the stop's text whatever `form`.
  core::Result<Value> Call(std::span<const Ref> args, ThrownText form = ThrownText::kMessage) const;

  Ref get() const { return fn_; }

 private:
  Handler(Vm& vm, Value fn) : vm_(&vm), fn_(std::move(fn)) {}
  Vm* vm_;
  Value fn_;
};

}  // namespace scriptenv
