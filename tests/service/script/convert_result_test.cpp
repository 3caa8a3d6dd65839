/*
 * Evaluates script snippets and checks how ConvertResult turns their results into records, or
 * which error text it gives. Most cases go through a helper that folds the outcome into one
 * string, so that tables can compare success and failure alike. The rest serialise nested values
 * back to JSON, or check the shortened text ResultText builds for warnings.
 */
#include <gtest/gtest.h>

#include "scriptenv/builtins.h"
#include "service/net/log_limit.h"
#include "service/script/parse_result.h"

namespace service {
namespace {

// "ok <n records> <first ID>|<first table>|<first time>|<values of first>" or the error text.
std::string Convert(const std::string& code) {
  // A new engine for each call keeps the var declarations of one case out of the next.
  auto vm = std::move(*scriptenv::GetVm());
  auto v = vm->Eval(code, "r.js");
  // The prefix tells a snippet that failed to run from a result that failed to convert.
  if (!v.ok()) return "script: " + v.status().message();
  auto r = ConvertResult(*v);
  if (!r.ok()) return r.status().message();
  if (r->empty()) return "ok 0";
  const ParseResult& p = (*r)[0];
  // Values may be null: a missing or null values field gives none, which differs from the 0 of an
  // empty object.
  std::string values = p.Values ? std::to_string(p.Values->size()) : "none";
  return "ok " + std::to_string(r->size()) + " " + p.ID + "|" + p.Table + "|" + std::to_string(p.Time) + "|" + values;
}

TEST(ConvertResultTest, Rules) {
  // Field names match in any case, and a null element becomes an empty record. Types are strict:
  // time takes neither 1.5 nor '5' nor a Date. Fields with unknown names are dropped, yet they
  // must still have a JSON form, which is why ignored: Infinity fails while extra passes.
  const struct {
    const char* code;
    const char* want;
  } cases[] = {
      {"[{id: 'd1', table: 't1', time: 0, values: {tagId1: 123}}]", "ok 1 d1|t1|0|1"},
      {"[{ID: 'd1', Values: {a: 1, b: 'x'}, TIME: 1700000000000}]", "ok 1 d1||1700000000000|2"},
      {"[]", "ok 0"},
      {"[null, {id: 'x'}]", "ok 2 ||0|none"},
      {"[{id: 'd1', values: null, extra: [1, {y: 2}]}]", "ok 1 d1||0|none"},
      {"({id: 'd1'})", "expected an array of records, found object"},
      {"5", "expected an array of records, found number"},
      {"['x']", "a record: expected an object, found string"},
      {"[{id: 5}]", "ParseResult.ID: expected a string, found number 5"},
      {"[{id: 'd', time: 1.5}]", "ParseResult.time: expected a 64-bit integer, found number 1.5"},
      {"[{id: 'd', time: '5'}]", "ParseResult.time: expected a 64-bit integer, found string"},
      {"[{id: 'd', time: new Date(0)}]", "ParseResult.time: expected a 64-bit integer, found object"},
      {"[{id: 'd', values: [1]}]", "ParseResult.values: expected an object, found array"},
      {"[{id: 'd', values: {a: NaN}}]", "NaN has no JSON number form"},
      {"[{id: 'd', ignored: Infinity}]", "+Inf has no JSON number form"},
      {"[{id: 'd', values: {f: function () {}}}]", "a function has no JSON form"},
      {"var o = {id: 'd'}; o.self = o; [o]", "a value that contains itself has no JSON form"},
      {"var shared = {v: 1}; [{id: 'd', values: {a: shared, b: shared}}]", "ok 1 d||0|2"},  // shared, not cyclic
  };
  for (const auto& c : cases) EXPECT_EQ(Convert(c.code), c.want) << c.code;
}

// Objects inside a value keep every own enumerable key, a NUL inside one
// included, in byte order; accessors are read.
TEST(ConvertResultTest, NestedObjectsKeepTheirKeysInByteOrder) {
  auto vm = std::move(*scriptenv::GetVm());
  auto v = vm->Eval(
      "var o = {y: 2, x: [1, {b: true, a: null}]}; o['n\\u0000ul'] = 3;"
      "Object.defineProperty(o, 'hidden', {value: 4, enumerable: false});"
      "[{id: 'd', values: {t: o, get g() { return {z: 'v'}; }}}]",
      "r.js");
  ASSERT_TRUE(v.ok()) << v.status().message();
  auto r = ConvertResult(*v);
  ASSERT_TRUE(r.ok()) << r.status().message();
  ASSERT_EQ(r->size(), 1u);
  const auto& values = *(*r)[0].Values;
  std::string t, g;
  ASSERT_TRUE(entity::AppendJson(t, values.at("t")));
  ASSERT_TRUE(entity::AppendJson(g, values.at("g")));
  // The script creates the keys as y, x, n\0ul, and they come out as n\0ul, x, y. The key hidden
  // is absent because it isn't enumerable.
  EXPECT_EQ(t, "{\"n\\u0000ul\":3,\"x\":[1,{\"a\":null,\"b\":true}],\"y\":2}");
  EXPECT_EQ(g, "{\"z\":\"v\"}");
}

// A failure raised while the result is read fails the conversion with the
// script's error instead of leaving a value out; results too large to hold
// fail before anything is allocated for them.
TEST(ConvertResultTest, ScriptFailuresAndAbsurdSizesFailTheConversion) {
  // 4294967295 is the longest length a script array can have, and setting it fills no elements, so
  // the check must go by length. The limit covers the result as a whole: two rows of 60000 pass
  // one by one but make 120000 together, above 100000.
  const struct {
    const char* code;
    const char* want;  // the start of the error text
  } cases[] = {
      {"[{id: 'd1', values: { get temp() { throw new Error('x') } }}]", "Error: x"},
      {"[{get id() { throw new TypeError('no id') }}]", "TypeError: no id"},
      {"[new Proxy({}, {ownKeys() { throw new RangeError('keys') }})]", "RangeError: keys"},
      {"[new Proxy([], {get(t, k) { if (k === 'length') throw new Error('len'); return t[k]; }})]", "Error: len"},
      {"var a = []; a.length = 4294967295; a", "数据处理脚本返回结果过大, 超过 100000 个值"},
      {"var a = []; a.length = 4294967295; [{id: 'd1', values: {temp: a}}]",
       "数据处理脚本返回结果过大, 超过 100000 个值"},
      {"var row = []; row.length = 60000; [{id: 'd1', values: {a: row, b: row}}]",
       "数据处理脚本返回结果过大, 超过 100000 个值"},
  };
  // Matching only the start lets the error text go on after the thrown message.
  for (const auto& c : cases) {
    const std::string got = Convert(c.code);
    EXPECT_EQ(got.rfind(c.want, 0), 0u) << c.code << "\n" << got;
  }
  // A large but sane result still converts.
  EXPECT_EQ(Convert("var v = {}; for (var i = 0; i < 5000; i++) v['t' + i] = i; [{id: 'd1', values: v}]"),
            "ok 1 d1||0|5000");
}

TEST(ConvertResultTest, WarningTextOfAValueIsBounded) {
  auto vm = std::move(*scriptenv::GetVm());
  // Unlike ConvertResult, ResultText doesn't fail on a throwing getter but writes ? for it. In the
  // last case nine rounds of ten references need only ten small arrays in memory, yet spelled out
  // they would be 10^9 copies of [1], so the text must be cut while it is being built.
  const struct {
    const char* code;
    const char* want;  // exact, or the start when `prefix`
    bool prefix;
  } cases[] = {
      {"[{id: 'd1', n: 5, s: 'x', u: undefined, z: null}]", "[{id:d1 n:5 s:x u:undefined z:null}]", false},
      {"({ get a() { throw new Error('x') }, b: 1 })", "{a:? b:1}", false},
      {"var a = []; a.length = 4294967295; a", "[undefined undefined ", true},
      {"var a = [1]; for (var i = 0; i < 9; i++) a = [a, a, a, a, a, a, a, a, a, a]; a", "[[[[[[[[[", true},
  };
  for (const auto& c : cases) {
    auto v = vm->Eval(c.code, "r.js");
    ASSERT_TRUE(v.ok()) << c.code;
    const std::string got = ResultText(*v);
    if (c.prefix) {
      EXPECT_EQ(got.rfind(c.want, 0), 0u) << c.code << "\n" << got;
      // The cut text is at most kShownText long, and the three dots come on top of that.
      EXPECT_LE(got.size(), kShownText + 3) << c.code;
      EXPECT_EQ(got.substr(got.size() - 3), "...") << c.code;
    } else {
      EXPECT_EQ(got, c.want) << c.code;
    }
  }
}

}  // namespace
}  // namespace service
