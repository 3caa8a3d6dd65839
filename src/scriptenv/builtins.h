// The built-ins every user script (parse, command, timer) can count on, and
// the factory of instances that have them. In the order they are installed:
//
//   console   console.log/info/debug/warn/error            (console.h)
//   require   CommonJS modules under the module root      (require.h)
//   state     _state                                       (state.h)
//   crypto    crypto.getRandomValues                       (crypto.h)
//   libraries bcd, Buffer, lodash/_, cryptoJs/CryptoJS, moment, xmlJs,
//             formulajsformulajs/formulajs, iconvLite/iconv (libraries.h)
//   apilib    apilib.SleepMill                             (script_log.h)
//   logger    logger.Debug/Info/Warn/Error                 (script_log.h)
//   crc       crc.checksum16/32/64, crc.checksumModbus     (crc.h)
//
// Each caller adds its own globals afterwards (the parse script's `client`,
// its logger with the script's context, ...).
//
// Thread-safety: the list is immutable; the factories may be called from
// any thread (an instance then follows its runtime's rules, runtime.h).
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "core/status.h"
#include "scriptenv/vm.h"

namespace scriptenv {

// The built-in extensions in the order GetVm installs them.
std::span<const Extension> Builtins();
// Every global they define, in the order they define them.
std::vector<std::string_view> BuiltinGlobals();

// A new instance with the built-ins on a runtime of its own.
core::Result<std::unique_ptr<Vm>> GetVm();
// A new instance with the built-ins on `rt` (instances of one runtime can share values).
core::Result<std::unique_ptr<Vm>> GetVm(std::shared_ptr<Runtime> rt);
// GetVm(), then the crc built-ins once more (their failure is not looked at),
// then `callback` (when given) with the instance; its failure is returned
// instead.
core::Result<std::unique_ptr<Vm>> GetVmCallback(const std::function<core::Status(Vm&)>& callback);

}  // namespace scriptenv
