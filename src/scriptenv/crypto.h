// The global `crypto` of an instance with getRandomValues(typedArray), which
// fills the array from the kernel's generator (at most 65536 bytes per call)
// and returns it; libraries that need randomness look for it.
//
// Thread-safety: stateless.
#pragma once

#include <string_view>

#include "core/status.h"
#include "scriptenv/vm.h"

namespace scriptenv {

core::Status InstallCrypto(Vm& vm);
inline constexpr std::string_view kCryptoGlobals[] = {"crypto"};
inline constexpr Extension kCryptoExtension = {"crypto", kCryptoGlobals, InstallCrypto};

}  // namespace scriptenv
