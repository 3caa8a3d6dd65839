// Compiled programs and their handlers: the one path by which parse, command
// and timer scripts are made ready and called.
#include "scriptenv/program.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "scriptenv/builtins.h"

namespace scriptenv {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Generous: a stopped run must end long before this, even on a loaded machine.
constexpr auto kUpperBound = 10s;

// Fails the test but still returns when no instance could be made: ASSERT can't be used in a
// function with a result. Callers therefore check for null before they use the pointer.
std::unique_ptr<Vm> NewVm() {
  auto vm = GetVm();
  EXPECT_TRUE(vm.ok()) << vm.status().message();
  return vm.ok() ? std::move(*vm) : nullptr;
}

// Gives null on failure, like NewVm. The name "case.js" matters: the stack check in the call
// failure test looks for it.
std::shared_ptr<const Program> Compile(const std::string& source) {
  auto p = CompileProgram(source, "case.js");
  EXPECT_TRUE(p.ok()) << p.status().message();
  return p.ok() ? *p : nullptr;
}

// The engine's syntax error, then where it is: lines and columns from 1,
// columns counted in characters (a tab is one, so is a Chinese character).
TEST(ProgramTest, CompileFailureIsTheSyntaxErrorWithItsLineAndColumn) {
  const struct {
    const char* source;
    const char* text;
  } cases[] = {
      {"var a = 1;\nvar b = [1, 2;\n", "SyntaxError: expecting ']' (line 2, column 14)"},
      {"\t\tvar x = ;", "SyntaxError: unexpected token in expression: ';' (line 1, column 11)"},
      {"var s = '温度';  let 1x = 2;", "SyntaxError: invalid number literal (line 1, column 20)"},
      {"function handler(client, data) {\n  if (data.length < 2) {\n    return [];\n\n  return [];\n}\n",
       "SyntaxError: unexpected token in expression: '' (line 7, column 1)"},
      {"return 5", "SyntaxError: return not in a function (line 1, column 1)"},
  };
  for (const auto& c : cases) {
    auto p = CompileProgram(c.source, "broken.js");
    ASSERT_FALSE(p.ok()) << c.source;
    EXPECT_EQ(p.status().message(), c.text) << c.source;
  }
  // A script that compiles and then throws is no syntax error: it compiles.
  EXPECT_TRUE(CompileProgram("throw new SyntaxError('at run time')", "runs.js").ok());
}

// Loading has two steps that can fail: running the top level, then finding a callable `handler`. A
// failure in the first carries the script's own text or the timeout text; one in the second has an
// empty text, even when a getter for `handler` threw an error of its own.
TEST(ProgramTest, LoadFailuresTellTheirStepApart) {
  struct Case {
    const char* source;
    // Zero does not stop the top level at once: the cases that use it must fail by what their
    // script does, not by a timeout.
    Runtime::Clock::duration limit;
    LoadError::Step step;
    std::string text;  // the whole text, or a part of it when `part`
    bool part;
  };
  const Case cases[] = {
      {"throw new Error('bad top')", 0s, LoadError::Step::kTopLevel, "Error: bad top", false},
      {"undefinedName.x = 1", 0s, LoadError::Step::kTopLevel, "ReferenceError", true},
      {"", 0s, LoadError::Step::kNoHandler, "", false},
      {"var handler = 42", 0s, LoadError::Step::kNoHandler, "", false},
      {"var handler = {call: function () {}}", 0s, LoadError::Step::kNoHandler, "", false},
      {"Object.defineProperty(globalThis, 'handler', {get() { throw new Error('getter'); }})", 0s,
       LoadError::Step::kNoHandler, "", false},
      {"while (true) {}", 200ms, LoadError::Step::kTopLevel, std::string(kRunTimeoutText), false},
      {"apilib.SleepMill(60000)", 200ms, LoadError::Step::kTopLevel, std::string(kRunTimeoutText), false},
  };
  // A new instance for each case, because globals outlive a load: a `handler` defined by one case
  // would still be there for the next.
  for (const Case& c : cases) {
    auto vm = NewVm();
    auto p = Compile(c.source);
    ASSERT_TRUE(vm && p) << c.source;
    const auto start = Clock::now();
    auto h = Handler::Load(*vm, *p, c.limit);
    EXPECT_LT(Clock::now() - start, kUpperBound) << c.source;
    ASSERT_FALSE(h.ok()) << c.source;
    // The step is only in the typed error, so the status must hold a LoadError and not just a
    // message. The pointer is checked before it is read.
    const LoadError* e = h.status().As<LoadError>();
    ASSERT_NE(e, nullptr) << c.source;
    EXPECT_EQ(e->step(), c.step) << c.source;
    // For the undefined name only the kind of error is looked for, which leaves the engine's
    // wording free.
    if (c.part) {
      EXPECT_NE(e->Text().find(c.text), std::string::npos) << c.source << ": " << e->Text();
    } else {
      EXPECT_EQ(e->Text(), c.text) << c.source;
    }
    // Nothing is left pending: the instance runs code as before.
    auto after = vm->Eval("1 + 1", "after.js");
    EXPECT_TRUE(after.ok()) << c.source << ": " << after.status().message();
  }
}

TEST(ProgramTest, TheLoadBoundNeverExtendsTheDeadlineInForce) {
  auto vm = NewVm();
  auto p = Compile("apilib.SleepMill(60000); function handler() {}");
  ASSERT_TRUE(vm && p);
  const auto start = Clock::now();
  // Set before the load, which asks for a far longer limit of one hour. If that limit replaced
  // this one, the sleep would last its full 60 seconds and break the 10 second bound; the run has
  // to end after about 200 ms. Being declared after `vm`, the guard is also destroyed before the
  // runtime it refers to.
  const RunDeadline outer(*vm->runtime(), 200ms);
  auto h = Handler::Load(*vm, *p, 1h);
  EXPECT_LT(Clock::now() - start, kUpperBound);
  ASSERT_FALSE(h.ok());
  ASSERT_NE(h.status().As<LoadError>(), nullptr);
  EXPECT_EQ(h.status().As<LoadError>()->Text(), kRunTimeoutText);
}

// The script keeps a global count, so the third element shows that the top level ran once and that
// each call works on the same globals. Strict mode is needed for the first element: a sloppy
// function would see the global object in place of an undefined `this`.
TEST(ProgramTest, CallsRunTheHandlerWithTheirArguments) {
  auto vm = NewVm();
  auto p = Compile(
      "var calls = 0;\nfunction handler(a, b) { 'use strict'; calls++; return [this === undefined, a + b, calls]; }");
  ASSERT_TRUE(vm && p);
  auto h = Handler::Load(*vm, *p, 10s);
  ASSERT_TRUE(h.ok()) << h.status().message();
  const Realm realm = vm->realm();
  for (int i = 1; i <= 3; ++i) {
    const Value a = realm.NewInt(40);
    const Value b = realm.NewInt(i);
    // The array only borrows the two values, so `a` and `b` have to live until the call is over.
    const Ref args[] = {a, b};
    auto r = h->Call(args);
    ASSERT_TRUE(r.ok()) << r.status().message();
    const Value json(realm.get(), JS_JSONStringify(realm.get(), r->get(), JS_UNDEFINED, JS_UNDEFINED));
    // For i = 2 this is "[true,42,2]": 40 + 2, on the second call.
    EXPECT_EQ(json.ToText(), "[true," + std::to_string(40 + i) + "," + std::to_string(i) + "]");
  }
}

TEST(ProgramTest, CallFailuresCarryTheScriptsTextInTheAskedForm) {
  struct Case {
    const char* source;
    ThrownText form;
    std::string text;                                  // the text, or its first line with kWithStack
    bool stack;                                        // a stack follows on later lines
    std::optional<Runtime::Clock::duration> deadline;  // the caller's
  };
  // Asking for a stack does not guarantee one: a thrown string has none, and a timeout gives its
  // fixed text alone. The last case catches the error of each stopped sleep and goes on looping,
  // so a stop that script code could catch would not end it.
  const Case cases[] = {
      {"function handler() { throw new Error('boom'); }", ThrownText::kMessage, "Error: boom", false, {}},
      {"function handler() { throw new Error('boom'); }", ThrownText::kWithStack, "Error: boom", true, {}},
      {"function handler() { throw 'plain'; }", ThrownText::kWithStack, "plain", false, {}},
      {"function handler() { null.x; }",
       ThrownText::kMessage,
       "TypeError: cannot read property 'x' of null",
       false,
       {}},
      {"function handler() { while (true) {} }", ThrownText::kMessage, std::string(kRunTimeoutText), false, 200ms},
      {"function handler() { while (true) {} }", ThrownText::kWithStack, std::string(kRunTimeoutText), false, 200ms},
      {"function handler() { for (;;) { try { apilib.SleepMill(60000) } catch (e) {} } }", ThrownText::kWithStack,
       std::string(kRunTimeoutText), false, 200ms},
  };
  for (const Case& c : cases) {
    auto vm = NewVm();
    auto p = Compile(c.source);
    ASSERT_TRUE(vm && p) << c.source;
    auto h = Handler::Load(*vm, *p, 10s);
    ASSERT_TRUE(h.ok()) << c.source << ": " << h.status().message();
    // Optional, so that cases without a deadline run with no guard at all. It is set after the
    // load, so that the whole 200 ms are left for the call.
    std::optional<RunDeadline> deadline;
    if (c.deadline) deadline.emplace(*vm->runtime(), *c.deadline);
    const auto start = Clock::now();
    auto r = h->Call({}, c.form);
    EXPECT_LT(Clock::now() - start, kUpperBound) << c.source;
    ASSERT_FALSE(r.ok()) << c.source;
    const std::string text = r.status().message();
    const size_t nl = text.find('\n');
    // When there is no newline, `nl` is npos and substr gives the whole text, so one check serves
    // both forms.
    EXPECT_EQ(text.substr(0, nl), c.text) << c.source;
    if (c.stack) {
      ASSERT_NE(nl, std::string::npos) << text;
      EXPECT_NE(text.find("case.js", nl), std::string::npos) << text;
    } else {
      EXPECT_EQ(nl, std::string::npos) << text;
    }
    // Lifted before the next run, which would otherwise start under a deadline that has already
    // passed.
    deadline.reset();
    // The failure is taken: the instance runs again.
    EXPECT_TRUE(vm->Eval("1", "after.js").ok()) << c.source;
  }
}

// The compiled program is shared, but each load runs the top level in its own instance and makes
// its own `n`. After three calls and one more, the first instance answers 4; the second, called
// once, answers 1. A shared `n` would give 5 there.
TEST(ProgramTest, OneProgramInTwoInstancesKeepsTheirGlobalsApart) {
  auto p = Compile("var n = 0; function handler() { return ++n; }");
  auto a = NewVm();
  auto b = NewVm();
  ASSERT_TRUE(p && a && b);
  auto ha = Handler::Load(*a, *p, 0s);
  auto hb = Handler::Load(*b, *p, 0s);
  ASSERT_TRUE(ha.ok() && hb.ok());
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(ha->Call({}).ok());
  auto ra = ha->Call({});
  auto rb = hb->Call({});
  ASSERT_TRUE(ra.ok() && rb.ok());
  EXPECT_EQ(ra->ToInt64(), 4);
  EXPECT_EQ(rb->ToInt64(), 1);
}

}  // namespace
}  // namespace scriptenv
