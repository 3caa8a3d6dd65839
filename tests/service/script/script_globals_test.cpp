// The globals a script sees are exactly the ones docs/SCRIPTS.md lists in
// its "Globals" table: the engine is asked at run time what it installs
// beyond the language's own globals.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "scriptenv/builtins.h"
#include "service/context/managed_context.h"
#include "service/script/script_vm.h"

namespace service {
namespace {

// Every own global of an instance, enumerable or not.
std::set<std::string> GlobalNames(scriptenv::Vm& vm) {
  std::set<std::string> names;
  auto list = vm.Eval("Object.getOwnPropertyNames(globalThis)", "names.js");
  EXPECT_TRUE(list.ok()) << list.status().message();
  if (!list.ok()) return names;
  const int64_t n = list->Length().value_or(0);
  for (int64_t i = 0; i < n; ++i) names.insert(list->At(static_cast<uint32_t>(i)).TextOr("?"));
  return names;
}

// The language's own globals: those of an instance without extensions.
std::set<std::string> LanguageGlobals() {
  auto vm = scriptenv::GetVm(scriptenv::Runtime::New(), {});
  EXPECT_TRUE(vm.ok()) << vm.status().message();
  return vm.ok() ? GlobalNames(**vm) : std::set<std::string>();
}

std::set<std::string> Minus(std::set<std::string> a, const std::set<std::string>& b) {
  for (const auto& n : b) a.erase(n);
  return a;
}

struct Documented {
  std::set<std::string> all;    // every script
  std::set<std::string> parse;  // parse scripts only
};

// The rows "| `name` | scripts | ... |" of the table under "## Globals".
Documented ReadDocumented() {
  std::ifstream f(SCRIPTS_DOC);
  EXPECT_TRUE(f.good()) << SCRIPTS_DOC;
  Documented d;
  bool inside = false;
  for (std::string line; std::getline(f, line);) {
    if (line.rfind("## ", 0) == 0) {
      inside = line == "## Globals";
      continue;
    }
    if (!inside || line.rfind("| `", 0) != 0) continue;
    const size_t end = line.find('`', 3);
    const size_t cell = line.find('|', end);
    const size_t next = line.find('|', cell + 1);
    EXPECT_NE(next, std::string::npos) << line;
    if (next == std::string::npos) continue;
    const std::string name = line.substr(3, end - 3);
    std::string scripts = line.substr(cell + 1, next - cell - 1);
    scripts.erase(0, scripts.find_first_not_of(' '));
    scripts.erase(scripts.find_last_not_of(' ') + 1);
    if (scripts == "all") {
      d.all.insert(name);
    } else {
      EXPECT_EQ(scripts, "parse") << line;
      d.parse.insert(name);
    }
  }
  return d;
}

UdpAddress Loopback(int port) {
  UdpAddress a;
  auto* in = reinterpret_cast<sockaddr_in*>(&a.sa);
  in->sin_family = AF_INET;
  in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  in->sin_port = htons(static_cast<uint16_t>(port));
  a.len = sizeof(sockaddr_in);
  return a;
}

TEST(ScriptGlobalsTest, TheDocumentedGlobalsAreTheInstalledOnes) {
  const Documented doc = ReadDocumented();
  ASSERT_GT(doc.all.size(), 10u);
  const std::set<std::string> language = LanguageGlobals();
  ASSERT_TRUE(language.count("Object") == 1 && language.count("JSON") == 1);

  // Command and timer scripts: the factory's instance as it is.
  auto vm = scriptenv::GetVm();
  ASSERT_TRUE(vm.ok()) << vm.status().message();
  EXPECT_EQ(Minus(GlobalNames(**vm), language), doc.all);
  // ... which are those the built-in extensions say they define.
  const std::vector<std::string_view> listed = scriptenv::BuiltinGlobals();
  EXPECT_EQ(std::set<std::string>(listed.begin(), listed.end()), doc.all);

  // Parse scripts: the parse engine after a datagram (the context store
  // marks the engine on first use), without the script's own handler.
  context::ManagedContext store;
  auto program = CompileProgram("function handler(client, data) { return []; }", "parser");
  ASSERT_TRUE(program.ok());
  auto parse =
      ScriptVM::New("数据处理脚本", std::chrono::milliseconds(500), &store, *program, scriptenv::Runtime::New(), "g1");
  ASSERT_TRUE(parse.ok()) << parse.status().message();
  const uint8_t datagram[] = {1, 2, 3};
  ASSERT_TRUE((*parse)->Run(Loopback(50000), datagram).ok());
  std::set<std::string> want = doc.all;
  want.insert(doc.parse.begin(), doc.parse.end());
  std::set<std::string> installed = Minus(GlobalNames((*parse)->vm()), language);
  EXPECT_EQ(installed.erase("handler"), 1u);
  EXPECT_EQ(installed, want);
}

}  // namespace
}  // namespace service
