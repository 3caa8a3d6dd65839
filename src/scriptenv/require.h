// `require` for scripts: CommonJS modules from the file system, plus the
// built-in modules "console" and "util".
//
// Scripts come from the platform and are not trusted: modules are read only
// from inside one module root (ModuleRoot()). Resolution: "./x", "../x" and
// "/x" relative to the requiring module's directory (the module root at top
// level); a bare name in the root itself and in the node_modules folders from
// the module's directory up to the root. A path is tried as a file (as is,
// .js, .json), then as a directory (package.json "main", index.js,
// index.json). A path that leaves the root, by "..", as an absolute path or
// through a symbolic link, is refused with kModuleOutsideRootText. Compiled
// module sources are cached for the whole process; each instance keeps its
// own module objects.
//
// Thread-safety: the process-wide source cache and module root are locked;
// the rest uses only the given context (one thread at a time).
#pragma once

#include <string>
#include <string_view>

#include "core/status.h"
#include "scriptenv/vm.h"

namespace scriptenv {

// The folder `require` reads modules from; "node_modules" in the working
// directory until set. Instances made later use the new root.
std::string ModuleRoot();
void SetModuleRoot(const std::string& dir);

// The failure of a require whose module lies outside the root ("{}": the name asked for).
inline constexpr std::string_view kModuleOutsideRootText = "模块 '{}' 不在模块目录内, 拒绝加载";

// Defines the global `require` of the instance, with a `util` module of its
// own for require("util"); require("console") is the global `console`.
core::Status InstallRequire(Vm& vm);
inline constexpr std::string_view kRequireGlobals[] = {"require"};
inline constexpr Extension kRequireExtension = {"require", kRequireGlobals, InstallRequire};

}  // namespace scriptenv
