// The `script` settings of the configuration applied to the process, without
// the engine's headers (for the program's start-up).
//
// Thread-safety: call once at start-up, before any engine runtime is made.
#pragma once

#include <string>

#include "sdk/driver/config.h"

namespace service {

// Applies the `script` settings of the configuration to the process: the
// memory and stack limits of engine runtimes made from now on, and the module
// root of `require` (the configured folder, else "node_modules" in the
// directory of `config_file`).
void ApplyScriptSettings(const sdk::ScriptConfig& settings, const std::string& config_file);

}  // namespace service
