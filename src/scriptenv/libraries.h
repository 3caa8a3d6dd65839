// The eight preloaded libraries as globals of an instance: bcd, Buffer (the
// class of the buffer library), lodash/_, cryptoJs/CryptoJS, moment, xmlJs,
// formulajsformulajs/formulajs, iconvLite/iconv.
//
// The libraries are compiled to bytecode at build time and embedded. Every
// library global (and alias) is an accessor that runs its library on first
// access and then becomes a plain data property, so a fresh instance is cheap
// and scripts see no difference from eager loading (assignments replace the
// accessor; while a library runs, the ones after it are not yet defined).
//
// Thread-safety: the embedded bytecode is read-only; what an instance loaded
// belongs to that instance.
#pragma once

#include <string_view>

#include "core/status.h"
#include "scriptenv/vm.h"

namespace scriptenv {

core::Status InstallLibraries(Vm& vm);
// In the order they are defined: each library's global, then its alias.
inline constexpr std::string_view kLibraryGlobals[] = {
    "bcd",       "Buffer",    "lodash", "_", "cryptoJs", "CryptoJS", "moment", "xmlJs", "formulajsformulajs",
    "formulajs", "iconvLite", "iconv",
};
inline constexpr Extension kLibrariesExtension = {"libraries", kLibraryGlobals, InstallLibraries};

}  // namespace scriptenv
