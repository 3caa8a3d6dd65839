// The global `console` of an instance (log, info and debug write one line to
// standard output, warn and error to standard error, each line prefixed with
// the local date and time) and the `util` module (format) that `require`
// hands out. Arguments are formatted as util.format does: %s %d %i %f %j %o
// %O %% in a leading text, the rest appended with spaces, objects as JSON
// where possible.
//
// Thread-safety: a line is written whole, whatever thread writes it; the
// objects belong to their instance.
#pragma once

#include <string_view>

#include "core/status.h"
#include "scriptenv/vm.h"

namespace scriptenv {

core::Status InstallConsole(Vm& vm);
inline constexpr std::string_view kConsoleGlobals[] = {"console"};
inline constexpr Extension kConsoleExtension = {"console", kConsoleGlobals, InstallConsole};

// A new `util` module object of `realm` (its `format`); the exception marker
// when the engine is out of memory.
Value NewUtilModule(Realm realm);

}  // namespace scriptenv
