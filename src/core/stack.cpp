/*
 * Walks the stack with backtrace() and, at print time, turns each stored address into a function,
 * file and line through libbacktrace. Format asks the debug information first (OnPc), then the
 * symbol table (OnSym), and settles for "?" when neither fills the Frame that both callbacks
 * receive as their data pointer.
 */
#include "core/stack.h"

#include <backtrace.h>
#include <cxxabi.h>
#include <execinfo.h>

#include <cstdint>
#include <cstdlib>
#include <memory>

namespace core {

StackTrace StackTrace::Capture(int skip) {
  constexpr int kMaxFrames = 32;
  // The 8 spare slots make up for skipped frames: with skip = 1 copying starts at buf[2], so 32
  // frames still fit in the 40 entries.
  void* buf[kMaxFrames + 8];
  const int n = ::backtrace(buf, kMaxFrames + 8);
  StackTrace st;
  // buf[0] is Capture itself, hence the + 1.
  for (int i = skip + 1; i < n && static_cast<int>(st.frames_.size()) < kMaxFrames; ++i) {
    st.frames_.push_back(buf[i]);
  }
  return st;
}

namespace {

// One libbacktrace state for the process (it caches the debug information).
backtrace_state* State() {
  static backtrace_state* state = backtrace_create_state(
      nullptr, /*threaded=*/1, [](void*, const char*, int) {}, nullptr);
  return state;
}

std::string Demangle(const char* name) {
  if (name == nullptr) return "?";
  int status = 0;
  // __cxa_demangle returns malloc'ed memory, so it must go back through free; a name it cannot
  // demangle, such as a C function's, is used as it is.
  std::unique_ptr<char, void (*)(void*)> dem(abi::__cxa_demangle(name, nullptr, nullptr, &status), std::free);
  return status == 0 && dem ? std::string(dem.get()) : std::string(name);
}

struct Frame {
  std::string text;  // "function\n\tfile:line"
};

int OnPc(void* data, uintptr_t, const char* file, int line, const char* function) {
  auto* f = static_cast<Frame*>(data);
  if (function == nullptr) return 0;  // try the symbol table instead
  f->text = Demangle(function) + "\n\t" + (file != nullptr ? file : "?") + ":" + std::to_string(line);
  // Non-zero ends the lookup, so where calls were inlined at this address only the innermost
  // function is kept.
  return 1;
}

void OnSym(void* data, uintptr_t, const char* symname, uintptr_t, uintptr_t) {
  auto* f = static_cast<Frame*>(data);
  if (symname != nullptr) f->text = Demangle(symname) + "\n\t?";
}

}  // namespace

std::string StackTrace::Format() const {
  std::string out;
  backtrace_state* state = State();
  for (void* pc : frames_) {
    Frame f;
    // Return addresses point after the call; look up the call itself.
    const auto addr = reinterpret_cast<uintptr_t>(pc) - 1;
    if (state != nullptr) {
      backtrace_pcinfo(
          state, addr, OnPc, [](void*, const char*, int) {}, &f);
      if (f.text.empty())
        backtrace_syminfo(
            state, addr, OnSym, [](void*, const char*, int) {}, &f);
    }
    if (f.text.empty()) f.text = "?";
    out += '\n';
    out += f.text;
  }
  return out;
}

}  // namespace core
