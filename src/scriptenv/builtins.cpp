/*
 * Keeps the fixed table of extensions that supply the standard script globals, and builds
 * instances from it. The GetVm overloads narrow down to one call that takes a runtime and this
 * table, and GetVmCallback adds caller-specific setup on top.
 */
#include "scriptenv/builtins.h"

#include "scriptenv/console.h"
#include "scriptenv/crc.h"
#include "scriptenv/crypto.h"
#include "scriptenv/libraries.h"
#include "scriptenv/require.h"
#include "scriptenv/script_log.h"
#include "scriptenv/state.h"

namespace scriptenv {
namespace {

constexpr Extension kBuiltins[] = {
    kConsoleExtension,   kRequireExtension, kStateExtension,  kCryptoExtension,
    kLibrariesExtension, kApilibExtension,  kLoggerExtension, kCrcExtension,
};

}  // namespace

std::span<const Extension> Builtins() { return kBuiltins; }

std::vector<std::string_view> BuiltinGlobals() {
  std::vector<std::string_view> out;
  for (const Extension& e : kBuiltins) out.insert(out.end(), e.globals.begin(), e.globals.end());
  return out;
}

core::Result<std::unique_ptr<Vm>> GetVm(std::shared_ptr<Runtime> rt) { return GetVm(std::move(rt), Builtins()); }

core::Result<std::unique_ptr<Vm>> GetVm() {
  auto rt = Runtime::New();
  if (!rt) return core::Error("cannot create a script runtime");
  return GetVm(std::move(rt));
}

// The repeated AttachCrc replaces the crc global with a new object whose table caches start empty.
// The callback runs after that, and if it fails the instance is destroyed on return.
core::Result<std::unique_ptr<Vm>> GetVmCallback(const std::function<core::Status(Vm&)>& callback) {
  auto vm = GetVm();
  if (!vm.ok()) return vm;
  (void)AttachCrc((*vm)->ctx());  // once more, as the factory always did; result not used
  if (!callback) return vm;
  if (auto st = callback(**vm); !st.ok()) return st;
  return vm;
}

}  // namespace scriptenv
