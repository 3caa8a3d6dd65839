// Fuzz target: the conversion of a parse handler's result into records.
// The input is read by the engine's own JSON parser into a script value (any
// nesting, any keys, any numbers), which is then converted; a result that
// converts must hold what the conversion promises.
#include <quickjs.h>

#include <cmath>
#include <cstdint>
#include <string>

#include "check.h"
#include "scriptenv/vm.h"
#include "service/script/parse_result.h"

namespace {

scriptenv::Vm& Engine() {
  static const std::unique_ptr<scriptenv::Vm> vm = [] {
    auto v = scriptenv::GetVm();
    FUZZ_CHECK(v.ok());
    return std::move(*v);
  }();
  return *vm;
}

// Every value that came through has a JSON form: no NaN or infinity
// (they fail the conversion), lists and maps all the way down.
void CheckValue(const entity::AnyValue& v) {
  if (const double* d = v.get_if<double>()) FUZZ_CHECK(std::isfinite(*d));
  if (const float* f = v.get_if<float>()) FUZZ_CHECK(std::isfinite(*f));
  std::string json;
  FUZZ_CHECK(entity::AppendJson(json, v));
  FUZZ_CHECK(!json.empty());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  scriptenv::Vm& vm = Engine();
  JSContext* ctx = vm.ctx();
  const std::string text(reinterpret_cast<const char*>(data), size);  // the parser wants a NUL after the text
  scriptenv::Value value(ctx, JS_ParseJSON(ctx, text.c_str(), text.size(), "fuzz.json"));
  if (JS_IsException(value.get())) {
    JS_FreeValue(ctx, JS_GetException(ctx));
    return 0;
  }
  auto records = service::ConvertResult(ctx, value.get());
  if (records.ok()) {
    // Only an array converts, one record per element.
    FUZZ_CHECK(JS_IsArray(ctx, value.get()) > 0);
    JSValue len = JS_GetPropertyStr(ctx, value.get(), "length");
    int64_t n = -1;
    FUZZ_CHECK(JS_ToInt64(ctx, &n, len) == 0);
    JS_FreeValue(ctx, len);
    FUZZ_CHECK(static_cast<int64_t>(records->size()) == n);
    for (const auto& r : *records) {
      if (r.Values) {
        for (const auto& [key, v] : *r.Values) CheckValue(v);
      }
    }
  } else {
    FUZZ_CHECK(!records.status().message().empty());
  }
  // Leave no exception pending for the next input.
  if (JS_HasException(ctx)) JS_FreeValue(ctx, JS_GetException(ctx));
  return 0;
}
