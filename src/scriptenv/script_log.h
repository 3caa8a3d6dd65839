// The script-facing `logger` (Debug/Info/Warn/Error) and `apilib`
// (SleepMill) globals.
//
// Thread-safety: the objects belong to one instance; a logger call writes
// through the process logger, which any thread may use.
#pragma once

#include <quickjs.h>

#include <string>

#include "core/status.h"

namespace scriptenv {

// The logging context of a script logger; empty fields are left out.
struct LogOptions {
  std::string Project;
  std::string Module;
  std::string Group;
  std::string Key;  // table id
};

// Defines the global `logger` of the instance with these options (replacing
// any earlier one).
core::Status SetVM(JSContext* ctx, const LogOptions& options);
// Defines the global `apilib`.
core::Status AttachApilib(JSContext* ctx);

}  // namespace scriptenv
