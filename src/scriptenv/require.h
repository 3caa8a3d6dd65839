// `require` for scripts: CommonJS modules from the file system, plus the
// built-in modules "console" and "util".
//
// Resolution: "./x", "../x" and "/x" relative to the requiring module's
// directory (the working directory at top level); a bare name in the
// node_modules folders from there upwards. A path is tried as a file (as is,
// .js, .json), then as a directory (package.json "main", index.js,
// index.json). Compiled module sources are cached for the whole process;
// each instance keeps its own module objects.
//
// Thread-safety: the process-wide source cache is locked; the rest uses only
// the given context (one thread at a time).
#pragma once

#include <quickjs.h>

#include "core/status.h"

namespace scriptenv {

// Defines the global `require` of the instance; `util` is what require("util")
// returns (the global `console` must exist).
core::Status AttachRequire(JSContext* ctx, JSValueConst util);

}  // namespace scriptenv
