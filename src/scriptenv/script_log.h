// The script-facing `logger` (Debug/Info/Warn/Error) and `apilib`
// (SleepMill) globals.
//
// Thread-safety: the objects belong to one instance; a logger call writes
// through the process logger, which any thread may use.
#pragma once

#include <string>
#include <string_view>

#include "core/status.h"
#include "scriptenv/vm.h"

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
core::Status SetVM(Vm& vm, const LogOptions& options);

// The global `apilib`.
core::Status InstallApilib(Vm& vm);
inline constexpr std::string_view kApilibGlobals[] = {"apilib"};
inline constexpr Extension kApilibExtension = {"apilib", kApilibGlobals, InstallApilib};

// The global `logger` with an empty logging context.
core::Status InstallLogger(Vm& vm);
inline constexpr std::string_view kLoggerGlobals[] = {"logger"};
inline constexpr Extension kLoggerExtension = {"logger", kLoggerGlobals, InstallLogger};

}  // namespace scriptenv
