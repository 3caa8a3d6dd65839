/*
 * Evaluates the schema text in a script engine and reads parts of it back as JSON, pinning the
 * setting names and their order. The default scripts are then run for real: each must define a
 * function named handler, the parse default must return a record ConvertResult accepts, and the
 * command default must produce one fixed frame. The lookups share one engine that holds the schema
 * as a global, while each default script runs in an engine of its own.
 */
#include "model/schema.h"

#include <gtest/gtest.h>

#include "scriptenv/builtins.h"
#include "service/script/parse_result.h"

namespace service {
namespace {

// Failures come back as text, so a broken expression shows up as the mismatching value in the
// caller's EXPECT_EQ.
std::string Json(scriptenv::Vm& vm, const std::string& code) {
  auto r = vm.Eval(code, "schema.js");
  if (!r.ok()) return "error: " + r.status().message();
  return r->ToJson().value_or("(no JSON)");
}

TEST(SchemaTest, EvaluatesToTheFormsWithTheirDefaultScripts) {
  auto vm = std::move(*scriptenv::GetVm());
  // The table below reads the global s set here, so this must run first and on the same vm.
  ASSERT_EQ(Json(*vm, "globalThis.s = " + model::Schema() + "; s.key"), "\"udp-driver\"");
  const struct {
    const char* expr;
    const char* want;
  } cases[] = {
      {"[s.title, s.version, s.sdkVersion]", "[\"UDP\",\"__version__\",\"__sdk_version__\"]"},
      {"s.driver.properties.settings.required", "[\"parseHandler\"]"},
      {"Object.keys(s.driver.properties.settings.properties)",
       "[\"localHost\",\"localPort\",\"writeTimeout\",\"parseHandler\",\"commandHandler\",\"timers\",\"network\"]"},
      {"Object.keys(s.model.properties.settings.properties)",
       "[\"localHost\",\"localPort\",\"commandHandler\",\"timers\",\"network\"]"},
      {"Object.keys(s.device.properties.settings.properties)",
       "[\"customID\",\"host\",\"port\",\"localHost\",\"localPort\",\"timers\"]"},
      {"Object.keys(s.device.properties)", "[\"settings\",\"tags\"]"},
      {"Object.keys(s.device.properties.tags.items.properties)", "[\"name\",\"id\",\"unit\"]"},
      {"s.model.properties.settings.required", "[]"},
      {"s.device.properties.settings.properties.timers.items.properties.enabled.description",
       "\"开启定时器后, 会根据执行周期执行脚本\""},
  };
  for (const auto& c : cases) EXPECT_EQ(Json(*vm, c.expr), c.want) << c.expr;

  // The default parse script's example is a record the pipeline accepts.
  auto parse_vm = std::move(*scriptenv::GetVm());
  // Json returns the script as a quoted, escaped literal, which eval turns back into the exact
  // source. The handler it defines must be global, because the later Eval call looks it up by
  // name.
  ASSERT_EQ(Json(*parse_vm, std::string("eval(") +
                                Json(*vm, "s.driver.properties.settings.properties.parseHandler.defaultScript") +
                                "); typeof handler"),
            "\"function\"");
  auto r = parse_vm->Eval("handler({}, Buffer.from([1]))", "call.js");
  ASSERT_TRUE(r.ok());
  auto records = ConvertResult(*r);
  ASSERT_TRUE(records.ok()) << records.status().message();
  ASSERT_EQ(records->size(), 1u);
  EXPECT_EQ((*records)[0].ID, "deviceId");
  EXPECT_EQ((*records)[0].Table, "tableId");
  EXPECT_EQ((*records)[0].Values->size(), 2u);
  for (const char* script : {model::kDefaultCommandScript, model::kDefaultTimerScript}) {
    auto v = std::move(*scriptenv::GetVm());
    EXPECT_EQ(Json(*v, std::string(script) + "; typeof handler"), "\"function\"");
  }
  auto cmd = std::move(*scriptenv::GetVm());
  EXPECT_EQ(Json(*cmd, std::string(model::kDefaultCommandScript) + "; handler().toString('hex')"),
            "\"400100091234567812342300\"");
}

}  // namespace
}  // namespace service
