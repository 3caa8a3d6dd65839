/*
 * Formats script arguments into text and writes them as time-stamped console lines, or returns the
 * text to the script through the util module. Both routes share Format, which expands a leading
 * format string and uses Inspect for values that have no directive of their own. The console
 * methods are one native function registered under five names, with the engine's magic number
 * choosing the output stream. A process-wide mutex keeps lines from different instances apart.
 */
#include "scriptenv/console.h"

#include <unistd.h>

#include <cmath>
#include <cstring>
#include <ctime>
#include <utility>

#include "core/mutex.h"
#include "scriptenv/native.h"

namespace scriptenv {
namespace {

std::string Str(JSContext* ctx, JSValueConst v) { return TextOr(ctx, v, "[object]"); }

// An argument as util.format shows it: text as is, objects as JSON where possible.
std::string Inspect(JSContext* ctx, JSValueConst v) {
  if (JS_IsString(v)) return Str(ctx, v);
  // Functions and errors skip JSON because it would lose their content: a function gives undefined
  // and an error usually gives {}. Cyclic objects make the conversion throw and fall back to plain
  // text.
  if (JS_IsObject(v) && !JS_IsFunction(ctx, v) && !JS_IsError(ctx, v)) {
    const Value j(ctx, JS_JSONStringify(ctx, v, JS_UNDEFINED, JS_UNDEFINED));
    if (JS_IsException(j.get())) {
      ClearException(ctx);
    } else if (!JS_IsUndefined(j.get())) {
      return Str(ctx, j.get());
    }
  }
  return Str(ctx, v);
}

// util.format: %s %d %i %f %j %o %O %% in a leading text, the rest appended.
std::string Format(JSContext* ctx, int argc, JSValueConst* argv) {
  std::string out;
  int next = 0;
  if (argc > 0 && JS_IsString(argv[0])) {
    const std::string f = Str(ctx, argv[0]);
    next = 1;
    for (size_t i = 0; i < f.size(); ++i) {
      if (f[i] != '%' || i + 1 >= f.size()) {
        out.push_back(f[i]);
        continue;
      }
      const char c = f[i + 1];
      if (c == '%') {
        out.push_back('%');
        ++i;
        continue;
      }
      // With an unknown letter or no argument left, only the percent sign is copied here; the next
      // round copies the letter, so "%s" without arguments prints unchanged.
      if (std::strchr("sdifjoO", c) == nullptr || next >= argc) {
        out.push_back(f[i]);
        continue;
      }
      JSValueConst a = argv[next++];
      ++i;
      if (c == 's') {
        out += JS_IsString(a) ? Str(ctx, a) : Inspect(ctx, a);
      } else if (c == 'd' || c == 'i' || c == 'f') {
        double d = 0;
        if (JS_ToFloat64(ctx, &d, a) != 0) {
          ClearException(ctx);
          out += "NaN";
        } else if (c == 'i') {
          // Rounds toward zero: -2.7 becomes -floor(2.7), which is -2. Number values are not
          // reference counted, so the temporary needs no release.
          out += Str(ctx, JS_NewFloat64(ctx, d < 0 ? -std::floor(-d) : std::floor(d)));
        } else {
          out += Str(ctx, JS_NewFloat64(ctx, d));
        }
      } else {
        out += Inspect(ctx, a);
      }
    }
  }
  for (; next < argc; ++next) {
    // The test on next keeps the separator after an empty format string: ("", "x") gives " x",
    // while (1, 2) starts without a space and gives "1 2".
    if (!out.empty() || next > 0) out.push_back(' ');
    out += Inspect(ctx, argv[next]);
  }
  return out;
}

// One console line at a time, whole.
core::Mutex& ConsoleMutex() {
  static core::Mutex mu;
  return mu;
}

JSValue UtilFormat(JSContext* ctx, JSValueConst, int argc, JSValueConst* argv) {
  const std::string s = Format(ctx, argc, argv);
  return JS_NewStringLen(ctx, s.data(), s.size());
}

JSValue ConsoleWrite(JSContext* ctx, JSValueConst, int argc, JSValueConst* argv, int to_stderr) {
  const time_t now = std::time(nullptr);
  struct tm tm {};
  ::localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);
  // Formatting must finish before the lock is taken, since it can run script code such as toJSON,
  // which may call console.log again on this thread.
  const std::string line = stamp + Format(ctx, argc, argv) + "\n";
  core::MutexLock lk(ConsoleMutex());
  const int fd = to_stderr != 0 ? STDERR_FILENO : STDOUT_FILENO;
  (void)!::write(fd, line.data(), line.size());
  return JS_UNDEFINED;
}

}  // namespace

core::Status InstallConsole(Vm& vm) {
  JSContext* ctx = vm.ctx();
  const Value console(ctx, JS_NewObject(ctx));
  for (const auto& [name, to_stderr] : {std::pair{"log", 0}, std::pair{"info", 0}, std::pair{"debug", 0},
                                        std::pair{"warn", 1}, std::pair{"error", 1}}) {
    console.Set(name, Value(ctx, JS_NewCFunctionMagic(ctx, NativeMagic<ConsoleWrite>, name, 0, JS_CFUNC_generic_magic,
                                                      to_stderr)));
  }
  vm.realm().Global().Set("console", console.Own());
  return core::Status::Ok();
}

Value NewUtilModule(Realm realm) {
  JSContext* ctx = realm.get();
  Value util = realm.NewObject();
  if (util.IsException()) return util;
  util.Set("format", Value(ctx, JS_NewCFunction(ctx, Native<UtilFormat>, "format", 1)));
  return util;
}

}  // namespace scriptenv
