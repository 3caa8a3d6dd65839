/*
 * Runs small scripts and checks how their results become parse records, or which error text a
 * malformed result gives. Success and failure are both flattened into one string, so a table row
 * needs just code and expected text. Of several records, only the first is spelled out.
 */
#include <gtest/gtest.h>

#include "service/parse.h"

namespace service {
namespace {

// "ok <n records> <first ID>|<first table>|<first time>|<values of first>" or the error text.
std::string Convert(const std::string& code) {
  // Declared before v, so it is destroyed after it: v holds a value from this VM's context.
  auto vm = std::move(*scriptenv::GetVm());
  auto v = vm->Eval(code, "r.js");
  // No row expects this prefix, so a script that fails to run cannot pass for an expected
  // conversion error.
  if (!v.ok()) return "script: " + v.status().message();
  auto r = ConvertResult(vm->ctx(), v->get());
  if (!r.ok()) return r.status().message();
  if (r->empty()) return "ok 0";
  const ParseResult& p = (*r)[0];
  // Tells a null or missing values member from an object, whose members are counted: {a: 1, b:
  // 'x'} gives 2.
  std::string values = p.Values ? std::to_string(p.Values->size()) : "none";
  return "ok " + std::to_string(r->size()) + " " + p.ID + "|" + p.Table + "|" + std::to_string(p.Time) + "|" + values;
}

// Member names match in any letter case, and a null element still counts as a record with blank
// fields. A member that is otherwise ignored can still fail the conversion, as Infinity does.
TEST(ConvertResultTest, Rules) {
  const struct {
    const char* code;
    const char* want;
  } cases[] = {
      {"[{id: 'd1', table: 't1', time: 0, values: {tagId1: 123}}]", "ok 1 d1|t1|0|1"},
      {"[{ID: 'd1', Values: {a: 1, b: 'x'}, TIME: 1700000000000}]", "ok 1 d1||1700000000000|2"},
      {"[]", "ok 0"},
      {"[null, {id: 'x'}]", "ok 2 ||0|none"},
      {"[{id: 'd1', values: null, extra: [1, {y: 2}]}]", "ok 1 d1||0|none"},
      {"({id: 'd1'})", "json: cannot unmarshal object into Go value of type []service.ParseResult"},
      {"5", "json: cannot unmarshal number into Go value of type []service.ParseResult"},
      {"['x']", "json: cannot unmarshal string into Go value of type service.ParseResult"},
      {"[{id: 5}]", "json: cannot unmarshal number 5 into Go struct field ParseResult.ID of type string"},
      {"[{id: 'd', time: 1.5}]", "json: cannot unmarshal number 1.5 into Go struct field ParseResult.time of type int64"},
      {"[{id: 'd', time: '5'}]", "json: cannot unmarshal string into Go struct field ParseResult.time of type int64"},
      {"[{id: 'd', time: new Date(0)}]", "json: cannot unmarshal object into Go struct field ParseResult.time of type int64"},
      {"[{id: 'd', values: [1]}]",
       "json: cannot unmarshal array into Go struct field ParseResult.values of type map[string]interface {}"},
      {"[{id: 'd', values: {a: NaN}}]", "json: unsupported value: NaN"},
      {"[{id: 'd', ignored: Infinity}]", "json: unsupported value: +Inf"},
      {"[{id: 'd', values: {f: function () {}}}]", "json: unsupported type: func(goja.FunctionCall) goja.Value"},
      {"var o = {id: 'd'}; o.self = o; [o]", "json: unsupported value: encountered a cycle"},
      {"var shared = {v: 1}; [{id: 'd', values: {a: shared, b: shared}}]", "ok 1 d||0|2"},  // shared, not cyclic
  };
  for (const auto& c : cases) EXPECT_EQ(Convert(c.code), c.want) << c.code;
}

}  // namespace
}  // namespace service
