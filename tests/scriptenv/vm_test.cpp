/*
 * Runs short scripts in new instances and compares the text of their results with expected text,
 * covering globals, libraries, console output, extension order, threads and module loading. NewVm
 * supplies an instance and Script folds a value or a failure into one string, so both kinds of
 * outcome fit the same tables. Scripts given to one instance share its globals, so later
 * expectations in a test can depend on what earlier lines assigned. The module tests also change
 * the module root, which lies outside the instances, and put the saved one back at the end.
 */
#include "scriptenv/vm.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "errors/response_error.h"
#include "scriptenv/builtins.h"
#include "scriptenv/require.h"
#include "support/process.h"

namespace scriptenv {
namespace {

// A failed creation is recorded with its message and gives null. EXPECT is used because the fatal
// ASSERT forms cannot stand in a function that returns a value.
std::unique_ptr<Vm> NewVm() {
  auto vm = GetVm();
  EXPECT_TRUE(vm.ok()) << vm.status().message();
  return vm.ok() ? std::move(*vm) : nullptr;
}

// The script's result as text (JSON for objects), or "error: <text>".
std::string Script(Vm& vm, const std::string& code) {
  auto r = vm.Eval(code, "test.js");
  if (!r.ok()) return "error: " + r.status().message();
  // Going through JSON puts quotes around strings and leaves numbers and booleans bare, which is
  // why expected texts such as "\"function\"" carry inner quotes.
  JSValue j = JS_JSONStringify(vm.ctx(), r->get(), JS_UNDEFINED, JS_UNDEFINED);
  if (JS_IsException(j)) return "error: " + vm.TakeException();
  // JSON has no text for undefined or for a function, so stringify then yields undefined itself.
  // The bare word here differs from the quoted one that a script string 'undefined' would give.
  if (JS_IsUndefined(j)) return "undefined";
  // The characters belong to the engine, so they are copied into out before being freed. The C
  // string and j each hold a reference, and both must be released while the context still exists.
  const char* s = JS_ToCString(vm.ctx(), j);
  std::string out = s;
  JS_FreeCString(vm.ctx(), s);
  JS_FreeValue(vm.ctx(), j);
  return out;
}

// The === rows show that two names lead to one object and not to two copies. Object.keys lists
// enumerable names only, so the last row says nothing about hidden globals.
TEST(VmTest, GlobalsAndAliases) {
  auto vm = NewVm();
  const struct {
    const char* code;
    const char* want;
  } cases[] = {
      {"_ === lodash", "true"},
      {"CryptoJS === cryptoJs", "true"},
      {"formulajs === formulajsformulajs", "true"},
      {"iconv === iconvLite", "true"},
      {"Buffer.from([1,2]).length", "2"},
      {"typeof Buffer.alloc", "\"function\""},
      {"typeof moment", "\"function\""},
      {"typeof xmlJs.xml2js", "\"function\""},
      {"typeof bcd.encode", "\"function\""},
      {"typeof module + ' ' + typeof exports", "\"undefined undefined\""},
      {"Object.keys(_state).length", "0"},
      {"Object.keys(globalThis).filter(k => k.startsWith('__udp')).length", "0"},
  };
  for (const auto& c : cases) EXPECT_EQ(Script(*vm, c.code), c.want) << c.code;
}

TEST(VmTest, AssignmentsBehaveAsIfLoadedEagerly) {
  auto vm = NewVm();
  // Overwriting one alias must leave the other one alone: lodash becomes 5 while _ is still the
  // library function. The next line then calls _ to show that it also works.
  EXPECT_EQ(Script(*vm, "lodash = 5; [lodash, typeof _]"), "[5,\"function\"]");
  EXPECT_EQ(Script(*vm, "_.chunk([1,2,3], 2)"), "[[1,2],[3]]");
  EXPECT_EQ(Script(*vm, "moment = 1; moment"), "1");
  // typeof on a deleted global gives the string "undefined" and does not throw. The other alias of
  // the same library must survive the deletion.
  EXPECT_EQ(Script(*vm, "delete globalThis.iconv; typeof iconv"), "\"undefined\"");
  EXPECT_EQ(Script(*vm, "typeof iconvLite.encode"), "\"function\"");
}

TEST(VmTest, StateBelongsToOneInstance) {
  // Both instances exist before the write, so an object shared between them would show 7 in the
  // second one as well.
  auto a = NewVm();
  auto b = NewVm();
  EXPECT_EQ(Script(*a, "_state.n = 7; _state.n"), "7");
  EXPECT_EQ(Script(*b, "_state.n"), "undefined");
}

TEST(VmTest, EveryLibraryWorks) {
  auto vm = NewVm();
  // The bcd rows store two digits in each byte: 12 digits fill 6 bytes, and with 4 bytes only the
  // low 8 digits, 56789012, remain. 86400000 milliseconds is one day, hence the second of January
  // 1970. The AES row checks a round trip because encrypting with a passphrase uses a random salt,
  // so the ciphertext differs from run to run.
  const struct {
    const char* code;
    const char* want;
  } cases[] = {
      {"_.sum(_.map([1, 2, 3], x => x * 2))", "12"},
      {"moment.utc(86400000).format('YYYY-MM-DD HH:mm')", "\"1970-01-02 00:00\""},
      {"CryptoJS.MD5('abc').toString()", "\"900150983cd24fb0d6963f7d28e17f72\""},
      {"CryptoJS.AES.decrypt(CryptoJS.AES.encrypt('secret', 'key').toString(), 'key')"
       ".toString(CryptoJS.enc.Utf8)",
       "\"secret\""},
      {"xmlJs.js2xml(xmlJs.xml2js('<a x=\"1\"><b>t</b></a>'))", "\"<a x=\\\"1\\\"><b>t</b></a>\""},
      {"formulajs.SUM([1, 2, 3])", "6"},
      {"Array.from(iconv.encode('中文', 'gbk'))", "[214,208,206,196]"},
      {"iconv.decode(Buffer.from([214, 208, 206, 196]), 'gbk')", "\"中文\""},
      {"bcd.encode(123456789012, 6).toString('hex')", "\"123456789012\""},
      {"bcd.decode(Buffer.from('000123456789', 'hex'))", "123456789"},
      {"bcd.encode(123456789012, 4).toString('hex')", "\"56789012\""},
      {"Array.from(crypto.getRandomValues(new Uint8Array(8))).length", "8"},
  };
  for (const auto& c : cases) EXPECT_EQ(Script(*vm, c.code), c.want) << c.code;
}

TEST(VmTest, ExceptionsComeBackAsErrors) {
  auto vm = NewVm();
  // Both failures come back through Eval's status, as the error's name and message. The second
  // script also shows that the instance still runs code after an exception.
  EXPECT_EQ(Script(*vm, "nosuch.x"), "error: ReferenceError: 'nosuch' is not defined");
  EXPECT_EQ(Script(*vm, "throw new Error('boom')"), "error: Error: boom");
}

TEST(VmTest, ConsoleWritesFormattedLinesToStdoutAndStderr) {
  auto vm = NewVm();
  // Output is captured at the descriptor, and the checks search for a part of it because each line
  // has more text before the message. The leading space and the newline pin down where the message
  // begins and ends.
  const std::string out = testsupport::CaptureFd(
      STDOUT_FILENO, [&] { Script(*vm, "console.log('%s=%d %j', 'a', 42, {b: 1}, 'extra'); console.info(1, 'x')"); });
  const std::string err = testsupport::CaptureFd(STDERR_FILENO, [&] { Script(*vm, "console.error('bad %i', 3.9)"); });
  // %j prints JSON, and an argument left over after the placeholders is appended after a space. In
  // the stderr check further down, %i cuts 3.9 to 3.
  EXPECT_NE(out.find(" a=42 {\"b\":1} extra\n"), std::string::npos) << out;
  EXPECT_NE(out.find(" 1 x\n"), std::string::npos) << out;
  EXPECT_NE(err.find(" bad 3\n"), std::string::npos) << err;
  EXPECT_EQ(out.find("bad"), std::string::npos);
}

TEST(VmTest, CallbackFailureIsReturned) {
  auto vm = GetVmCallback([](Vm&) { return core::Error("no logger"); });
  ASSERT_FALSE(vm.ok());
  EXPECT_EQ(vm.status().message(), "no logger");
  // The marker set inside the callback is read back from the returned instance, so the callback
  // worked on that same instance.
  auto ok = GetVmCallback([](Vm& v) { return v.Eval("globalThis.marker = 1", "cb.js").status(); });
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(Script(**ok, "marker"), "1");
}

// The globals an instance has, in the order they were defined.
std::vector<std::string> GlobalNames(Vm& vm) {
  // getOwnPropertyNames also returns names that are not enumerable, which Object.keys would leave
  // out.
  auto r = vm.Eval("Object.getOwnPropertyNames(globalThis)", "names.js");
  EXPECT_TRUE(r.ok()) << r.status().message();
  std::vector<std::string> out;
  if (!r.ok()) return out;
  const int64_t n = r->Length().value_or(0);
  // An entry without text becomes "?", so the list keeps its length and the positions of the other
  // names.
  for (int64_t i = 0; i < n; ++i) out.push_back(r->At(static_cast<uint32_t>(i)).TextOr("?"));
  return out;
}

// Every global the built-ins define is named by their list, in the order
// they are defined, and nothing else is added to the engine's own globals.
TEST(ExtensionTest, TheBuiltinsListEveryGlobalTheyDefine) {
  auto rt = Runtime::New();
  // An empty extension list leaves only the engine's own globals, the baseline that is subtracted
  // from the full instance below.
  auto bare = GetVm(rt, {});
  auto full = GetVm(rt);
  ASSERT_TRUE(bare.ok() && full.ok());
  const std::vector<std::string> engine = GlobalNames(**bare);
  std::vector<std::string> added;
  for (const std::string& n : GlobalNames(**full)) {
    // The filter keeps the order of the full list, so the comparison with BuiltinGlobals checks
    // order as well as content.
    if (std::find(engine.begin(), engine.end(), n) == engine.end()) added.push_back(n);
  }
  const std::vector<std::string_view> listed = BuiltinGlobals();
  EXPECT_EQ(added, std::vector<std::string>(listed.begin(), listed.end()));
  // The count is fixed here, so adding or removing a built-in global means changing this number
  // too.
  EXPECT_EQ(listed.size(), 19u);
  // Each extension names what it defines.
  size_t named = 0;
  for (const Extension& e : Builtins()) {
    EXPECT_FALSE(e.name.empty());
    EXPECT_FALSE(e.globals.empty()) << e.name;
    named += e.globals.size();
  }
  EXPECT_EQ(named, listed.size());
}

core::Status DefineFirst(Vm& vm) {
  return vm.realm().Global().Set("first", vm.realm().NewInt(1)) ? core::Status::Ok() : core::Error("first refused");
}
core::Status Refuse(Vm&) { return core::Error("second refused"); }
core::Status DefineThird(Vm& vm) {
  // Sees what the extensions before it defined.
  return vm.realm().Global().Set("third", vm.realm().Global().Get("first")) ? core::Status::Ok()
                                                                            : core::Error("third refused");
}

TEST(ExtensionTest, ExtensionsRunInTheirOrderAndTheFirstFailureStops) {
  constexpr std::string_view kFirst[] = {"first"};
  constexpr std::string_view kThird[] = {"third"};
  const Extension first{"first", kFirst, DefineFirst};
  const Extension refuse{"refuse", {}, Refuse};
  const Extension third{"third", kThird, DefineThird};
  auto rt = Runtime::New();
  // DefineThird copies the value of first, so the second 1 in the result shows that first had
  // already run. The two "undefined" entries show that a given list takes the place of the
  // built-ins and does not add to them.
  const Extension good[] = {first, third};
  auto vm = GetVm(rt, good);
  ASSERT_TRUE(vm.ok()) << vm.status().message();
  EXPECT_EQ(Script(**vm, "[first, third, typeof lodash, typeof crc]"), "[1,1,\"undefined\",\"undefined\"]");
  const Extension bad[] = {first, refuse, third};
  auto failed = GetVm(rt, bad);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.status().message(), "second refused");
}

TEST(VmTest, InstancesOfOneRuntimeOnAnotherThread) {
  auto rt = Runtime::New();
  auto a = GetVm(rt);
  ASSERT_TRUE(a.ok());
  std::string got;
  std::thread t([&] {
    // The thread about to use the runtime calls Enter first: the new thread here, and the original
    // one again after the join.
    rt->Enter();
    auto b = GetVm(rt);
    got = b.ok() ? Script(**b, "_.max([3, 9, 4])") : b.status().message();
  });
  // The join keeps the two threads from using the runtime at the same time and makes the write to
  // got visible here. By then b has been destroyed on its own thread, while a lives on.
  t.join();
  EXPECT_EQ(got, "9");
  rt->Enter();
  EXPECT_EQ(Script(**a, "_.min([3, 9, 4])"), "3");
}

}  // namespace
}  // namespace scriptenv

namespace scriptenv {
namespace {

void WriteFile(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  // The temporary stream closes at the end of the statement, so the text is on disk before a
  // script asks for it.
  std::ofstream(path) << text;
}

TEST(RequireTest, ModulesFromTheFileSystem) {
  // The process id keeps test processes running at the same time out of each other's files.
  const std::string dir = std::filesystem::temp_directory_path() / ("udp-require-" + std::to_string(::getpid()));
  WriteFile(dir + "/main.js",
            "const pkg = require('pkg'); const data = require('./data.json');"
            "module.exports = {sum: pkg.add(2, 3), name: data.name, file: __filename.endsWith('main.js')};");
  WriteFile(dir + "/data.json", "{\"name\": \"meter\"}");
  WriteFile(dir + "/node_modules/pkg/package.json", "{\"main\": \"lib/entry\"}");
  WriteFile(dir + "/node_modules/pkg/lib/entry.js", "exports.add = (a, b) => a + b;");
  // The order inside a.js matters: early is set before b is required, so b sees a's partly filled
  // exports and reads 1. Set after the require, it would still be undefined when b looks.
  WriteFile(dir + "/cycle/a.js", "exports.early = 1; const b = require('./b'); exports.seen = b.saw;");
  WriteFile(dir + "/cycle/b.js", "exports.saw = require('./a').early;");
  WriteFile(dir + "/counter.js", "globalThis.loads = (globalThis.loads || 0) + 1; module.exports = {};");
  const std::string saved = ModuleRoot();
  SetModuleRoot(dir);
  auto vm = NewVm();
  EXPECT_EQ(Script(*vm, "require('" + dir + "/main')"), "{\"sum\":5,\"name\":\"meter\",\"file\":true}");
  EXPECT_EQ(Script(*vm, "require('" + dir + "/cycle/a.js').seen"), "1");
  // The body adds one to loads whenever it runs, so 1 after two requires means the second was
  // answered without running it again.
  EXPECT_EQ(Script(*vm, "require('" + dir + "/counter'); require('" + dir + "/counter'); loads"), "1");
  EXPECT_EQ(Script(*vm, "require('util').format('%s=%d', 'n', 7)"), "\"n=7\"");
  EXPECT_EQ(Script(*vm, "require('console') === console"), "true");
  EXPECT_EQ(Script(*vm, "require('./no/such/module')"), "error: TypeError: Invalid module");
  // Another instance loads the module again from the process-wide compiled source.
  auto other = NewVm();
  EXPECT_EQ(Script(*other, "require('" + dir + "/counter'); loads"), "1");
  // Top-level relative names start at the module root.
  EXPECT_EQ(Script(*other, "require('./data.json').name + require('pkg').add(1, 1)"), "\"meter2\"");
  SetModuleRoot(saved);
  std::filesystem::remove_all(dir);
}

// Nothing outside the module root is readable, however it is named.
TEST(RequireTest, ModulesOutsideTheRootAreRefused) {
  namespace fs = std::filesystem;
  const std::string dir = fs::temp_directory_path() / ("udp-require-root-" + std::to_string(::getpid()));
  const std::string root = dir + "/modules";
  WriteFile(dir + "/secret.json", "{\"password\": \"hunter2\"}");
  WriteFile(dir + "/secret.js", "module.exports = 'hunter2';");
  WriteFile(dir + "/outside/pkg/index.js", "module.exports = 'hunter2';");
  WriteFile(root + "/inside.js", "module.exports = require('../secret.json');");
  // From node_modules/evil, three steps up lead past node_modules and the root to the directory
  // holding secret.js, so the main entry of a package has to be checked as well as the name passed
  // to require.
  WriteFile(root + "/node_modules/evil/package.json", "{\"main\": \"../../../secret.js\"}");
  WriteFile(root + "/ok.js", "module.exports = 'fine';");
  // Both links have names inside the root and targets outside it, so a check of the path text
  // alone would accept them.
  fs::create_symlink(dir + "/secret.json", root + "/link.json");
  fs::create_symlink(dir + "/outside/pkg", root + "/linkedpkg");
  const std::string saved = ModuleRoot();
  SetModuleRoot(root);
  auto vm = NewVm();
  // The message repeats the name as passed to require, not the resolved path. For './inside' that
  // is the name used by the inner require.
  const auto refused = [](const std::string& name) {
    return "error: TypeError: " + fmt::format(fmt::runtime(kModuleOutsideRootText), name);
  };
  const struct {
    std::string code;
    std::string want;
  } cases[] = {
      {"require('../secret.json')", refused("../secret.json")},
      {"require('" + dir + "/secret.json')", refused(dir + "/secret.json")},
      {"require('./link.json')", refused("./link.json")},
      {"require('linkedpkg')", refused("linkedpkg")},
      {"require('evil')", refused("evil")},
      {"require('ok/../../secret.json')", refused("ok/../../secret.json")},
      {"require('/etc/passwd')", refused("/etc/passwd")},
      {"require('./inside')", refused("../secret.json")},  // from a module inside, too
      {"require('./ok')", "\"fine\""},
      {"require('util').format('%d', 5)", "\"5\""},
  };
  for (const auto& c : cases) EXPECT_EQ(Script(*vm, c.code), c.want) << c.code;
  SetModuleRoot(saved);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace scriptenv
