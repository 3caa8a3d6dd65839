#include "scriptenv/script_log.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <thread>

#include "logger/logger.h"
#include "scriptenv/inspect.h"
#include "scriptenv/native.h"
#include "scriptenv/opaque.h"

namespace scriptenv {
namespace {

// What the functions of one `logger` object share: the context its lines are logged with.
struct LogScope {
  core::Context ctx;
};

constexpr logger::Severity kLevels[] = {logger::Severity::kDebug, logger::Severity::kInfo, logger::Severity::kWarn,
                                        logger::Severity::kError};

JSValue LogCall(JSContext* ctx, JSValueConst, int argc, JSValueConst* argv, int magic, JSValue* data) {
  const LogScope* scope = Opaque<LogScope>::Get(data[0]);
  const logger::Severity s = kLevels[magic];
  if (!logger::Default().Enabled(s)) return JS_UNDEFINED;
  // Derived per call: the process logger may be configured after this object was made.
  const logger::Logger log = logger::WithContext(scope->ctx);
  std::string msg;
  for (int i = 0; i < argc; ++i) {
    if (i > 0) msg.push_back(' ');
    msg += PlainText(Ref(ctx, argv[i]));
  }
  log.Write(s, msg);
  return JS_UNDEFINED;
}

JSValue SleepMill(JSContext* ctx, JSValueConst, int argc, JSValueConst* argv) {
  double d = 0;
  if (argc > 0 && JS_ToFloat64(ctx, &d, argv[0]) != 0) return JS_EXCEPTION;
  // Whole milliseconds; beyond what fits in nanoseconds: the longest sleep that does.
  constexpr double kMaxMs = static_cast<double>(INT64_MAX / 1000000);
  if (!(d >= 1)) return JS_UNDEFINED;
  const std::chrono::milliseconds ms(static_cast<int64_t>(std::min(d, kMaxMs)));
  Runtime* rt = Runtime::From(JS_GetRuntime(ctx));
  if (rt == nullptr) {
    std::this_thread::sleep_for(ms);
    return JS_UNDEFINED;
  }
  // Woken by the run's deadline and by Interrupt(): the run then fails at once.
  if (!rt->WaitFor(ms)) return ThrowStop(ctx);
  return JS_UNDEFINED;
}

core::Status SetGlobal(Realm realm, const char* name, Value v) {
  if (!realm.Global().Set(name, std::move(v))) {
    realm.ClearException();
    return core::Errorf("define {} failed", name);
  }
  return core::Status::Ok();
}

}  // namespace

core::Status SetVM(Vm& vm, const LogOptions& o) {
  JSContext* ctx = vm.ctx();
  core::Context c = core::Context();
  if (!o.Key.empty()) c = logger::NewTableContext(c, o.Key);
  if (!o.Group.empty()) c = logger::NewGroupContext(c, o.Group);
  if (!o.Module.empty()) c = logger::NewModuleContext(c, o.Module);
  if (!o.Project.empty()) c = logger::NewProjectContext(c, o.Project);
  const Value holder(ctx, Opaque<LogScope>::New(ctx, "ScriptLog", LogScope{std::move(c)}));
  if (holder.IsException()) {
    ClearException(ctx);
    return core::Error("define logger failed");
  }
  Value obj(ctx, JS_NewObject(ctx));
  const char* names[] = {"Debug", "Info", "Warn", "Error"};
  JSValue data[1] = {holder.get()};  // each function keeps a reference of its own
  for (int i = 0; i < 4; ++i) {
    obj.Set(names[i], Value(ctx, JS_NewCFunctionData(ctx, NativeData<LogCall>, 0, i, 1, data)));
  }
  return SetGlobal(vm.realm(), "logger", std::move(obj));
}

core::Status InstallApilib(Vm& vm) {
  JSContext* ctx = vm.ctx();
  Value obj(ctx, JS_NewObject(ctx));
  obj.Set("SleepMill", Value(ctx, JS_NewCFunction(ctx, Native<SleepMill>, "SleepMill", 1)));
  return SetGlobal(vm.realm(), "apilib", std::move(obj));
}

core::Status InstallLogger(Vm& vm) { return SetVM(vm, LogOptions{}); }

}  // namespace scriptenv
