#include "service/context/managed_context.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <functional>

#include "scriptenv/builtins.h"
#include "support/process.h"

namespace context {
namespace {

// An instance with the registry attached to its global `client`.
std::unique_ptr<scriptenv::Vm> Instance(ManagedContext& m, std::shared_ptr<scriptenv::Runtime> rt = nullptr) {
  auto vm = rt ? std::move(*scriptenv::GetVm(rt)) : std::move(*scriptenv::GetVm());
  const scriptenv::Realm realm = vm->realm();
  scriptenv::Value client = realm.NewObject();
  EXPECT_TRUE(m.Attach(client).ok());
  realm.Global().Set("client", std::move(client));
  return vm;
}

std::string Script(scriptenv::Vm& vm, const std::string& code) {
  auto r = vm.Eval(code, "ctx.js");
  if (!r.ok()) return "error: " + r.status().message();
  auto json = r->ToJson();
  if (!json) vm.realm().ClearException();
  return json.value_or("undefined");
}

TEST(ContextStoreTest, KeysAndEntries) {
  ManagedContext m;
  auto vm = Instance(m);
  const struct {
    const char* code;
    const char* want;
  } cases[] = {
      {"var c = client.getContext('k'); c.put(1, 'one'); c.get('1')", "\"one\""},
      {"c.containsKey(undefined)", "false"},
      {"c.put(null, 'x'); c.put(NaN, 'y'); c.containsKey('null') || c.containsKey('NaN')", "false"},
      {"c.put('u', undefined); [c.containsKey('u'), c.get('u') === undefined]", "[true,true]"},
      {"c.getAndRemove('1')", "\"one\""},
      {"c.containsKey('1')", "false"},
      {"c.put('a', 1); c.remove('a'); c.containsKey('a')", "false"},
      {"c.put('b', 2); c.clear(); c.containsKey('b')", "false"},
      {"c.get()", "undefined"},
  };
  for (const auto& c : cases) EXPECT_EQ(Script(*vm, c.code), c.want) << c.code;
}

TEST(ContextStoreTest, OwnerSeesTheSameObjectOthersACopy) {
  ManagedContext m;
  auto rt = scriptenv::Runtime::New();
  auto a = Instance(m, rt);
  auto b = Instance(m, rt);  // same runtime, another instance
  auto c = Instance(m);      // another runtime
  EXPECT_EQ(Script(*a,
                   "var o = {n: 1, list: [1, 2], buf: Buffer.from([1, 2, 3]), d: new Date(5), "
                   "e: {}, f: function () {}};"
                   "client.getContext('s').put('o', o); o.n = 2; client.getContext('s').get('o') === o"),
            "true");
  for (auto* vm : {b.get(), c.get()}) {
    EXPECT_EQ(Script(*vm, "var x = client.getContext('s').get('o'); x.n"), "2");
    EXPECT_EQ(Script(*vm,
                     "[Array.isArray(x.list), x.list.length, Buffer.isBuffer(x.buf), x.buf.toString('hex'),"
                     " x.d instanceof Date, x.d.getTime(), JSON.stringify(x.e), typeof x.f]"),
              "[true,2,true,\"010203\",true,5,\"{}\",\"undefined\"]");
    EXPECT_EQ(Script(*vm, "x.n = 99; x === client.getContext('s').get('o')"), "false");
  }
  EXPECT_EQ(Script(*a, "o.n"), "2");  // the copies changed nothing
}

TEST(ContextStoreTest, SelfContainingValuesAreCopiedOnce) {
  ManagedContext m;
  auto a = Instance(m);
  auto b = Instance(m);
  Script(*a, "var v = {name: 'loop'}; v.self = v; v.pair = [v, v]; client.getContext('c').put('v', v)");
  EXPECT_EQ(Script(*b, "var w = client.getContext('c').get('v'); [w.self === w, w.pair[1] === w, w.name]"),
            "[true,true,\"loop\"]");
}

TEST(ContextStoreTest, ValuesOutliveTheirInstanceAndRuntime) {
  ManagedContext m;
  {
    auto a = Instance(m);
    Script(*a, "client.getContext('keep').put('v', {deep: {x: [1, 2, 3]}})");
  }  // the storing instance and its runtime are gone from the caller's view
  auto b = Instance(m);
  EXPECT_EQ(Script(*b, "client.getContext('keep').get('v')"), "{\"deep\":{\"x\":[1,2,3]}}");
  m.RemoveContext("keep");  // frees the value and, with it, the old runtime
  EXPECT_EQ(Script(*b, "client.getContextIds().length"), "0");
}

TEST(ContextStoreTest, RegistryFunctions) {
  ManagedContext m;
  auto vm = Instance(m);
  const std::string out = testsupport::CaptureFd(1, [&] {
    Script(*vm,
           "client.getContext('a'); client.getContext('a'); client.getContext(); "
           "client.getDeviceContext('dev1')");
  });
  EXPECT_EQ(out,
            "创建上下文, contextId = a, 共有 1 个上下文对象\r\n"
            "创建上下文, contextId = undefined, 共有 2 个上下文对象\r\n"
            "创建设备上下文, deviceId = dev1, 共有 1 个上下文对象\r\n");
  EXPECT_EQ(Script(*vm,
                   "globalThis.__a__ = 1; client.removeContext('a'); "
                   "[typeof __a__, client.getContextIds().sort()]"),
            "[\"undefined\",[\"undefined\"]]");
  EXPECT_EQ(Script(*vm,
                   "globalThis.__device_dev1__ = 1; client.removeDeviceContext('dev1'); "
                   "[typeof __device_dev1__, client.getDeviceContextIds()]"),
            "[\"undefined\",[]]");
  // Named contexts and device contexts are separate namespaces.
  EXPECT_EQ(Script(*vm, "client.getContext('x').put('k', 1); client.getDeviceContext('x').containsKey('k')"), "false");
}

TEST(ContextStoreTest, IntersectionKeepsListedDevicesOnly) {
  ManagedContext m;
  m.GetDeviceContext("d1");
  m.GetDeviceContext("d2");
  m.GetContext("named");
  m.Intersection({"d2", "d3"});
  EXPECT_EQ(m.GetDeviceContextIds(), std::vector<std::string>{"d2"});
  m.Intersection({});
  EXPECT_TRUE(m.GetDeviceContextIds().empty());
  EXPECT_EQ(m.GetContextIds(), std::vector<std::string>{"named"});
}

TEST(ContextStoreTest, OwnerIds) {
  ManagedContext m;
  auto a = Instance(m);
  auto b = Instance(m);
  const std::string ida = OwnerId(a->ctx());
  EXPECT_EQ(ida.size(), 36u);
  EXPECT_EQ(ida[14], '4');  // version 4
  EXPECT_EQ(OwnerId(a->ctx()), ida);
  EXPECT_NE(OwnerId(b->ctx()), ida);
}

TEST(ContextStoreTest, EveryStringFormAndBigIntegersCrossInstances) {
  ManagedContext m;
  auto a = Instance(m);
  auto c = Instance(m);  // another runtime
  Script(*a,
         "var s = client.getContext('str');"
         "s.put('rope', 'x' + 'y'.repeat(600));"
         "s.put('nested', {r: 'a'.repeat(300) + 'b'.repeat(300), list: ['p' + 'q'.repeat(1000)]});"
         "s.put('flat', 'plain'); s.put('big', 12345678901234567890123n); s.put('small', -5n);");
  const struct {
    const char* code;
    const char* want;
  } cases[] = {
      {"var s = client.getContext('str'); var r = s.get('rope'); [typeof r, r.length, r === 'x' + 'y'.repeat(600)]",
       "[\"string\",601,true]"},
      {"var n = s.get('nested'); [n.r.length, n.r.slice(299, 301), n.list[0].length]", "[600,\"ab\",1001]"},
      {"s.get('flat')", "\"plain\""},
      {"[typeof s.get('big'), s.get('big') === 12345678901234567890123n, s.get('small') === -5n]",
       "[\"bigint\",true,true]"},
  };
  for (const auto& k : cases) EXPECT_EQ(Script(*c, k.code), k.want) << k.code;
  // Known leak: a context object kept in a global of the storing instance and
  // a value stored through it keep each other alive through native
  // references; clearing the context breaks the cycle.
  m.GetContext("str")->Clear();
}

TEST(ContextStoreTest, AMemberThatCannotBeReadStopsTheCopy) {
  ManagedContext m;
  auto a = Instance(m);
  auto b = Instance(m);  // another runtime: reads get copies
  Script(*a,
         "var reads = 0; var f = client.getContext('fail');"
         "f.put('error', {ok: 1, get bad() { throw new RangeError('no'); }, get later() { reads++; return 2; }});"
         "f.put('empty', {get bad() { throw ''; }, get later() { reads++; return 2; }});"
         "f.put('fine', {get good() { return 'yes'; }})");
  const struct {
    const char* key;
    const char* want;  // [is an Error, its message] of the copy, or the copy
  } cases[] = {
      {"error", "[true,\"在不同的 Runtime 之间复制数据失败, RangeError: no\"]"},
      {"empty", "[true,\"在不同的 Runtime 之间复制数据失败, \"]"},
      {"fine", "[false,\"{\\\"good\\\":\\\"yes\\\"}\"]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Script(*b, std::string("var x = client.getContext('fail').get('") + c.key +
                             "'); x instanceof Error ? [true, x.message] : [false, JSON.stringify(x)]"),
              c.want)
        << c.key;
  }
  EXPECT_EQ(Script(*a, "reads"), "0");  // nothing after the failing member was read
  m.GetContext("fail")->Clear();        // the global `f` and the stored values keep each other alive
}

TEST(ContextStoreTest, ValuesOfAClosedInstanceNeverReachIt) {
  ManagedContext m;
  auto rt = scriptenv::Runtime::New();
  {
    auto a = Instance(m, rt);
    // globalThis with its library accessors not yet run, and an object whose
    // getter reaches one: read after the instance is gone, both would run
    // library loading in the dropped instance.
    // (No context object kept in a global: stored with globalThis it would
    // make a cycle through native references that the collector cannot see.)
    Script(*a,
           "client.getContext('closed').put('g', globalThis);"
           "client.getContext('closed').put('getter', {get lib() { return typeof moment; }, n: 1});"
           "client.getContext('closed').put('plain', {n: 2, list: [1, 2]});");
  }
  std::vector<std::unique_ptr<scriptenv::Vm>> others;
  others.push_back(Instance(m, rt));  // the same runtime
  others.push_back(Instance(m));      // another runtime
  for (auto& other : others) {
    EXPECT_EQ(Script(*other,
                     "var s = client.getContext('closed'); var g = s.get('getter');"
                     "[g instanceof Error, String(g.message).indexOf('脚本实例已关闭') >= 0]"),
              "[true,true]");
    EXPECT_EQ(
        Script(*other, "var w = s.get('g'); [w instanceof Error, String(w.message).indexOf('脚本实例已关闭') >= 0]"),
        "[true,true]");
    EXPECT_EQ(Script(*other, "s.get('plain')"), "{\"n\":2,\"list\":[1,2]}");
  }
}

TEST(ContextStoreTest, OwnershipIsTheInstanceNotTheScriptVisibleId) {
  ManagedContext m;
  std::string saved;
  {
    auto a = Instance(m);
    saved = Script(*a, "client.getContext('own').put('o', {n: 1}); __owner_id__");
    ASSERT_EQ(saved.size(), 38u);  // a quoted UUID
  }                                // the driver restarted: a new instance on a new runtime
  const struct {
    const char* name;
    const char* before_attach;  // run before the registry is attached
    const char* forge;          // run after
  } cases[] = {
      {"assignment", "", "__owner_id__ = ID;"},
      {"strict assignment", "", "(function () { 'use strict'; try { __owner_id__ = ID; } catch (e) {} })();"},
      {"redefinition", "", "try { Object.defineProperty(globalThis, '__owner_id__', {value: ID}); } catch (e) {}"},
      {"deletion", "", "delete globalThis.__owner_id__; globalThis.__owner_id__ = ID;"},
      {"defined before the registry", "Object.defineProperty(globalThis, '__owner_id__', {value: ID});", ""},
      {"variable before the registry", "var __owner_id__ = ID;", "__owner_id__ = ID;"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto vm = std::move(*scriptenv::GetVm());
    auto with_id = [&](std::string code) {
      for (size_t at; (at = code.find("ID")) != std::string::npos;) code.replace(at, 2, saved);
      return code;
    };
    Script(*vm, with_id(c.before_attach));
    const scriptenv::Realm realm = vm->realm();
    scriptenv::Value client = realm.NewObject();
    ASSERT_TRUE(m.Attach(client).ok());
    realm.Global().Set("client", std::move(client));
    Script(*vm, with_id(c.forge));
    // A copy made for this instance: its own prototype, and changes to it
    // stay with it.
    EXPECT_EQ(Script(*vm,
                     "var x = client.getContext('own').get('o'); x.n = 5;"
                     "[Object.getPrototypeOf(x) === Object.prototype, client.getContext('own').get('o').n]"),
              "[true,1]");
  }
  // The id scripts see cannot be changed once the registry is attached.
  auto b = Instance(m);
  const std::string id = Script(*b, "__owner_id__");
  EXPECT_EQ(Script(*b, "__owner_id__ = " + saved + "; __owner_id__"), id);
}

}  // namespace
}  // namespace context
