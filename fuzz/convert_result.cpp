// Fuzz target: the conversion of a parse handler's result into records.
// The input is read by the engine's own JSON parser into a script value (any
// nesting, any keys, any numbers), which is then converted; a result that
// converts must hold what the conversion promises.
#include <cmath>
#include <cstdint>
#include <string>

#include "check.h"
#include "scriptenv/builtins.h"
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
  const scriptenv::Realm realm = vm.realm();
  const std::string text(reinterpret_cast<const char*>(data), size);
  auto value = realm.ParseJson(text, "fuzz.json");
  if (!value.ok()) return 0;
  auto records = service::ConvertResult(*value);
  if (records.ok()) {
    // Only an array converts, one record per element.
    FUZZ_CHECK(value->IsArray() == true);
    FUZZ_CHECK(value->Length() == static_cast<int64_t>(records->size()));
    for (const auto& r : *records) {
      if (r.Values) {
        for (const auto& [key, v] : *r.Values) CheckValue(v);
      }
    }
  } else {
    FUZZ_CHECK(!records.status().message().empty());
  }
  // Leave no exception pending for the next input.
  realm.ClearException();
  return 0;
}
