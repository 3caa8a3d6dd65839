/*
 * Gives an instance its own empty `_state` object, turning a refused set into a Status carrying
 * the exception's text.
 */
#include "scriptenv/state.h"

#include "errors/response_error.h"

namespace scriptenv {

core::Status InstallState(Vm& vm) {
  const Realm realm = vm.realm();
  if (!realm.Global().Set("_state", realm.NewObject())) {
    return errors::Wrap400Err(core::Error(realm.TakeException()), kStateRefusedCode);
  }
  return core::Status::Ok();
}

}  // namespace scriptenv
