// The global `_state` of an instance: a new, empty object of that instance
// only, for what a script keeps between runs.
//
// Thread-safety: belongs to its instance.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/status.h"
#include "scriptenv/vm.h"

namespace scriptenv {

// The catalogue code of the failure when the engine refuses the global
// `_state` (status 400, the engine's text).
inline constexpr int64_t kStateRefusedCode = 100040001;

core::Status InstallState(Vm& vm);
inline constexpr std::string_view kStateGlobals[] = {"_state"};
inline constexpr Extension kStateExtension = {"state", kStateGlobals, InstallState};

}  // namespace scriptenv
