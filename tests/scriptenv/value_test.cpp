// The conversion layer: what code outside the engine folder reads and makes
// of script values, how failures of script code surface, and that ownership
// passes exactly once.
#include "scriptenv/value.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "scriptenv/native.h"
#include "scriptenv/vm.h"

namespace scriptenv {
namespace {

// What a runtime holds: allocated blocks and atoms.
struct Figures {
  // Counts, not bytes: one block or atom that is not released changes the figure, whatever its
  // size.
  int64_t blocks;
  int64_t atoms;
  bool operator==(const Figures&) const = default;
};
// Lets a failed comparison print both figures in readable form.
std::ostream& operator<<(std::ostream& os, const Figures& f) {
  return os << "{blocks " << f.blocks << ", atoms " << f.atoms << "}";
}

// An instance with the engine's own globals only.
class ValueTest : public ::testing::Test {
 protected:
  ValueTest() : vm_(std::move(*GetVm(Runtime::New(), {}))), realm_(vm_->realm()) {}

  // On failure the test is marked failed and goes on with undefined, so callers get a usable value
  // either way.
  Value Eval(const std::string& code) {
    auto v = vm_->Eval(code, "value_test.js");
    EXPECT_TRUE(v.ok()) << code << ": " << v.status().message();
    return v.ok() ? std::move(*v) : realm_.Undefined();
  }
  bool Pending() const { return JS_HasException(realm_.get()) != 0; }
  Figures Now() const {
    JSMemoryUsage u{};
    JS_ComputeMemoryUsage(vm_->runtime()->get(), &u);
    return {u.malloc_count, u.atom_count};
  }

  // Declared before `realm_`, and the order matters: members are initialized in this order, and
  // `realm_` is taken from the instance. Destruction runs the other way round, so the instance
  // goes last.
  std::unique_ptr<Vm> vm_;
  Realm realm_;
};

// What each conversion gives; nullopt: it throws, and the text is that of
// the exception it leaves pending.
TEST_F(ValueTest, ConversionsAsTheScriptLanguageMakesThem) {
  // Each hook throws an error of its own, so the text tells which hook a conversion called. Both
  // number conversions go through valueOf, text through toString and JSON through toJSON.
  const char* const kThrowing =
      "({valueOf() { throw new RangeError('no number'); }, toString() { throw new TypeError('no text'); },"
      " toJSON() { throw new SyntaxError('no json'); }})";
  struct Case {
    const char* code;
    std::optional<double> number;
    std::optional<int64_t> integer;
    std::optional<std::string> text;
    std::optional<std::string> json;
  };
  // The integer column drops the fraction toward zero (-2.75 gives -2), makes NaN 0 and wraps
  // modulo 2^64: 2^64 + 4096 is exact as a double and leaves 4096. Its text has only the digits
  // needed to tell the double apart, then zeros. A function has no JSON form, so the text
  // "undefined" stands for it, as for undefined itself.
  const Case cases[] = {
      {"42", 42, 42, "42", "42"},
      {"-2.75", -2.75, -2, "-2.75", "-2.75"},
      {"'12'", 12, 12, "12", "\"12\""},
      {"'温度'", std::nanf(""), 0, "温度", "\"温度\""},
      {"true", 1, 1, "true", "true"},
      {"null", 0, 0, "null", "null"},
      {"undefined", std::nanf(""), 0, "undefined", "undefined"},
      {"2 ** 64 + 2 ** 12", 18446744073709555712.0, 4096, "18446744073709556000", "18446744073709556000"},
      {"[1, [2, 'x']]", std::nanf(""), 0, "1,2,x", "[1,[2,\"x\"]]"},
      {"(function f() {})", std::nanf(""), 0, "function f() {}", "undefined"},
      {kThrowing, std::nullopt, std::nullopt, std::nullopt, std::nullopt},
  };
  const char* const kThrown[] = {"RangeError: no number", "RangeError: no number", "TypeError: no text",
                                 "SyntaxError: no json"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    const Value v = Eval(c.code);
    // Checks one conversion; `which` picks the expected error from kThrown. A failed conversion
    // must give nothing and leave its exception pending. Taking that exception also clears it,
    // which the next conversion relies on: a success is checked to leave nothing pending.
    const auto expect = [&](auto got, auto want, int which) {
      if (!want) {
        EXPECT_FALSE(got);
        ASSERT_TRUE(Pending());
        EXPECT_EQ(realm_.TakeException(), kThrown[which]);
        return;
      }
      ASSERT_TRUE(got);
      EXPECT_FALSE(Pending());
      // NaN is not equal to itself, so the plain comparison below would fail for it. The test is
      // made at compile time because this lambda is also built for strings, which isnan does not
      // accept.
      if constexpr (std::is_same_v<std::decay_t<decltype(*want)>, double>) {
        if (std::isnan(*want)) {
          EXPECT_TRUE(std::isnan(*got));
          return;
        }
      }
      EXPECT_EQ(*got, *want);
    };
    expect(v.ToNumber(), c.number, 0);
    expect(v.ToInt64(), c.integer, 1);
    expect(v.ToText(), c.text, 2);
    expect(v.ToJson(), c.json, 3);
    // The forgiving form drops the failure.
    EXPECT_EQ(v.TextOr("<none>"), c.text.value_or("<none>"));
    EXPECT_FALSE(Pending());
  }
}

// A value can be of several kinds at once: a function is an object too, and NaN is a number. Each
// case lists all the kinds that must hold, and every other question has to be answered with no. A
// symbol is of none of these kinds.
TEST_F(ValueTest, KindsOfValues) {
  enum Kind { kUndefined, kNull, kBool, kNumber, kString, kObject, kFunction, kError, kArray, kNaN };
  const struct {
    const char* code;
    std::vector<Kind> kinds;
  } cases[] = {
      {"undefined", {kUndefined}},
      {"null", {kNull}},
      {"false", {kBool}},
      {"7", {kNumber}},
      {"7.5", {kNumber}},
      {"NaN", {kNumber, kNaN}},
      {"'s'", {kString}},
      {"'a' + 'b'.repeat(40)", {kString}},
      {"({})", {kObject}},
      {"(() => 1)", {kObject, kFunction}},
      {"new TypeError('t')", {kObject, kError}},
      {"[1]", {kObject, kArray}},
      {"new Proxy([], {})", {kObject, kArray}},
      {"Symbol('s')", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    const Value v = Eval(c.code);
    const auto is = [&](Kind k) { return std::find(c.kinds.begin(), c.kinds.end(), k) != c.kinds.end(); };
    EXPECT_EQ(v.IsUndefined(), is(kUndefined));
    EXPECT_EQ(v.IsNull(), is(kNull));
    EXPECT_EQ(v.IsBool(), is(kBool));
    EXPECT_EQ(v.IsNumber(), is(kNumber));
    EXPECT_EQ(v.IsString(), is(kString));
    EXPECT_EQ(v.IsObject(), is(kObject));
    EXPECT_EQ(v.IsFunction(), is(kFunction));
    EXPECT_EQ(v.IsError(), is(kError));
    // The answer is an optional, since asking can run into an exception. A plain no is therefore
    // `false` inside the optional, which is different from nullopt.
    EXPECT_EQ(v.IsArray(), std::optional<bool>(is(kArray)));
    EXPECT_EQ(v.IsNaN(), is(kNaN));
    EXPECT_FALSE(v.IsException());
  }
  EXPECT_EQ(Eval("true").Bool(), true);
  EXPECT_EQ(Eval("-3").Number(), -3);
  EXPECT_EQ(Eval("0.25").Number(), 0.25);
  // Asking whether a revoked proxy is an array throws.
  const Value revoked = Eval("const r = Proxy.revocable([], {}); r.revoke(); r.proxy");
  // The failed question leaves its TypeError pending, so it is taken here before more code is
  // evaluated.
  EXPECT_EQ(revoked.IsArray(), std::nullopt);
  EXPECT_EQ(realm_.TakeException().rfind("TypeError", 0), 0u);
  // The same object is told apart from another one.
  const Value a = Eval("globalThis.same = {}; same");
  // Two evaluations give two separate handles to one object; the identity belongs to the object,
  // not to the handle.
  EXPECT_EQ(a.Identity(), Eval("same").Identity());
  EXPECT_NE(a.Identity(), Eval("({})").Identity());
}

TEST_F(ValueTest, MembersAreTheOwnEnumerableTextKeys) {
  // Four members must be listed. The inherited one, the symbol key and the hidden one are left
  // out. The doubled backslash hands `\0` to the script, which makes a key with a NUL inside.
  const Value obj = Eval(
      "const o = Object.create({inherited: 1}); o.b = 'B'; o['a\\0x'] = 'A'; o['é'] = 'E'; o[10] = 'T';"
      "o[Symbol('s')] = 'S'; Object.defineProperty(o, 'hidden', {value: 'H', enumerable: false}); o");
  auto members = obj.OwnMembers();
  ASSERT_TRUE(members);
  // Reads name and value by the same index, so a sort that moved the names without their keys
  // would show as wrong pairs. It holds `members` by reference, and so sees the new order after
  // the sort.
  const auto listed = [&] {
    std::vector<std::pair<std::string, std::string>> out;
    for (size_t i = 0; i < members->size(); ++i) {
      out.emplace_back(members->Name(i), obj.Get(*members, i).TextOr("?"));
    }
    return out;
  };
  // The length is given because a string built from the bare literal would end at the NUL, as "a".
  const std::string nul_key("a\0x", 3);
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  // The engine's order: index keys first, then the order of creation.
  EXPECT_EQ(listed(), (Pairs{{"10", "T"}, {"b", "B"}, {nul_key, "A"}, {"é", "E"}}));
  // The order after sorting is that of the bytes: '1', then 'a', then 'b', then the first byte of
  // the accented letter, which is above ASCII.
  members->SortByName();
  EXPECT_EQ(listed(), (Pairs{{"10", "T"}, {nul_key, "A"}, {"b", "B"}, {"é", "E"}}));
  // A name moved out leaves its member readable by key.
  EXPECT_EQ(members->TakeName(2), "b");
  EXPECT_EQ(members->Name(2), "");
  EXPECT_EQ(obj.Get(*members, 2).ToText(), "B");

  // Listing can run script code too, here the trap of a proxy. A failure gives no list and leaves
  // the exception pending.
  const Value proxy = Eval("new Proxy({}, {ownKeys() { throw new RangeError('no keys'); }})");
  EXPECT_FALSE(proxy.OwnMembers());
  EXPECT_EQ(realm_.TakeException(), "RangeError: no keys");
}

TEST_F(ValueTest, ReadingMembersRunsScriptCodeAndItsFailuresArePending) {
  const Value obj = Eval(
      "({get bad() { throw new Error('getter'); }, list: [4, 5, 6], like: {length: '2', 0: 'x'},"
      " get badLength() { return {get length() { throw new Error('length'); }}; }})");
  // A failed read is told by the kind of the value returned, not by a status. The exception has to
  // be taken before the next read, so that it is not mistaken for that one's failure.
  const Value bad = obj.Get("bad");
  EXPECT_TRUE(bad.IsException());
  EXPECT_EQ(realm_.TakeException(), "Error: getter");

  const Value list = obj.Get(realm_.NewAtom("list"));
  EXPECT_EQ(list.Length(), 3);
  EXPECT_EQ(list.At(1).Number(), 5);
  // An index past the end is no failure; it reads as undefined, as in a script.
  EXPECT_TRUE(list.At(7).IsUndefined());
  const Value like = obj.Get("like");
  // The length is read as a member and converted, so an object that is no array works too: its
  // text '2' gives 2.
  EXPECT_EQ(like.Length(), 2);
  EXPECT_EQ(like.At(0).ToText(), "x");
  EXPECT_EQ(obj.Get("badLength").Length(), std::nullopt);
  EXPECT_EQ(realm_.TakeException(), "Error: length");

  // A setter that throws refuses the value; the value is freed all the same.
  const Value guarded = Eval("({set locked(v) { throw new Error('locked'); }})");
  EXPECT_FALSE(guarded.Set("locked", realm_.NewString("x")));
  EXPECT_EQ(realm_.TakeException(), "Error: locked");
  // The same object takes a member that has no setter, so the refusal before it came from `locked`
  // alone and left the object usable.
  EXPECT_TRUE(guarded.Set("open", realm_.NewInt(5)));
  EXPECT_EQ(guarded.Get("open").Number(), 5);
}

TEST_F(ValueTest, MadeValuesAndJson) {
  const Value obj = realm_.NewObject();
  obj.Set("s", realm_.NewString(std::string("温度\0!", 8)));
  // 2^40 does not fit in 32 bits, so a narrowing on the way would show in the JSON as a number
  // other than 1099511627776.
  obj.Set("i", realm_.NewInt(int64_t{1} << 40));
  obj.Set("d", realm_.NewNumber(0.5));
  obj.Set("b", realm_.NewBool(true));
  obj.Set("a", realm_.NewArray());
  // A member that is undefined is left out of the JSON, so the expected text has no "u".
  obj.Set("u", realm_.Undefined());
  EXPECT_EQ(obj.ToJson(), "{\"s\":\"温度\\u0000!\",\"i\":1099511627776,\"d\":0.5,\"b\":true,\"a\":[]}");
  const Value e = realm_.NewError("无效的二项式");
  EXPECT_TRUE(e.IsError());
  EXPECT_EQ(e.ToText(), "Error: 无效的二项式");

  auto parsed = realm_.ParseJson("{\"ops\": [{\"offset\": 3}]}", "command");
  ASSERT_TRUE(parsed.ok()) << parsed.status().message();
  EXPECT_EQ(parsed->Get("ops").At(0).Get("offset").Number(), 3);
  // Unlike the reads on values, parsing moves its failure into the status: the message is there
  // and nothing stays pending in the realm.
  auto broken = realm_.ParseJson("{oops", "command");
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.status().message().rfind("SyntaxError", 0), 0u) << broken.status().message();
  EXPECT_FALSE(Pending());
  EXPECT_EQ(realm_.Global().Get("Math").Get("PI").Number(), M_PI);
}

TEST_F(ValueTest, CallsRunWithThisUndefinedAndAnyNumberOfArguments) {
  const Value fn = Eval(
      "(function () { 'use strict'; const a = Array.from(arguments);"
      " return [this === undefined, a.length, a.join('')]; })");
  // `held` owns the arguments and `args` only borrows them, so `held` has to outlive the call.
  // Eleven values are made, the last one 10 % 10 = 0, which is why the joined text ends in a
  // second 0.
  std::vector<Value> held;
  std::vector<Ref> args;
  for (int i = 0; i < 11; ++i) held.push_back(realm_.NewInt(i % 10));
  for (const Value& v : held) args.push_back(v);
  EXPECT_EQ(fn.Call(args).ToJson(), "[true,11,\"01234567890\"]");
  EXPECT_EQ(fn.Call({}).ToJson(), "[true,0,\"\"]");
  const Value thrower = Eval("(function () { throw new Error('called'); })");
  EXPECT_TRUE(thrower.Call({}).IsException());
  EXPECT_EQ(realm_.TakeException(), "Error: called");
}

// Each case makes, hands on and drops values; once they are gone the runtime
// holds exactly what it held before (a leak shows as more, a second release
// as less, or as a crash under the sanitizers).
TEST_F(ValueTest, OwnershipPassesExactlyOnce) {
  // Made before the first count and held throughout, so it is in both figures and does not disturb
  // the comparison.
  const Value target = Eval("globalThis.target = {}; target");
  int serial = 0;
  // A new name on each run. With a fixed one, a key leaked in the first pass would be found again
  // in the second, and the counts would stay equal despite the leak.
  const auto name = [&serial] { return "value_test_key_" + std::to_string(++serial); };
  const struct {
    const char* what;
    std::function<void()> run;
  } cases[] = {
      {"owned copies and moves",
       [&] {
         // One string, followed through its references: Own adds a second, the move to `c` adds
         // none, and the move assignment to `b` has to release the one `b` held. One is left at
         // the end, and it goes with `b`.
         Value a = realm_.NewString("温度 " + name());
         Value b = a.Own();
         Value c(std::move(a));
         b = std::move(c);
         Ref borrowed = b;
         EXPECT_EQ(borrowed.Own().ToText(), b.ToText());
       }},
      {"member set and removed",
       [&] {
         const std::string key = name();
         ASSERT_TRUE(target.Set(key.c_str(), realm_.NewArray()));
         Eval("delete target['" + key + "']");
       }},
      {"a refused value",
       [&] {
         // Undefined can't have members, so the object is refused; it was handed over all the same
         // and must be freed. The error raised by this is held by the runtime too, and has to be
         // cleared before the count.
         EXPECT_FALSE(realm_.Undefined().Set("x", realm_.NewObject()));
         realm_.ClearException();
       }},
      {"members listed", [&] { EXPECT_EQ(Eval("({x: 1, y: 2})").OwnMembers()->size(), 2u); }},
      {"JSON both ways",
       [&] { EXPECT_EQ(realm_.ParseJson("[1, {\"k\": \"v\"}]", "j")->ToJson(), "[1,{\"k\":\"v\"}]"); }},
      {"JSON refused", [&] { EXPECT_FALSE(realm_.ParseJson("[1,", "j").ok()); }},
      {"thrown and taken",
       [&] {
         // Taking the exception is what lets go of the error object, though its text is not used
         // here.
         EXPECT_TRUE(realm_.Throw("gone").IsException());
         realm_.TakeException();
       }},
      {"a call with arguments",
       [&] {
         const Value fn = Eval("(function (a, b) { return [a, b]; })");
         const Value a = realm_.NewObject();
         const Value b = realm_.NewString(name());
         const Ref args[] = {a, b};
         EXPECT_EQ(fn.Call(args).Length(), 2);
       }},
  };
  for (const auto& c : cases) c.run();  // once for what the engine keeps after a first use (shapes, atoms)
  // The count is taken anew for each case, so a leak is reported under the case that caused it and
  // not under those that follow.
  for (const auto& c : cases) {
    const Figures before = Now();
    c.run();
    EXPECT_EQ(Now(), before) << c.what;
    EXPECT_FALSE(Pending()) << c.what;
  }
}

// ---- native functions ----

struct Counter {
  // Both point at counters in the test, which must outlive the function that holds this state.
  int* calls;
  int* deaths;
  Counter(int* calls, int* deaths) : calls(calls), deaths(deaths) {}
  // Clears the source's pointer, so that an object moved from is not counted when it dies. The
  // number of deaths is thus that of real states, however often one is moved on its way into the
  // function.
  Counter(Counter&& o) noexcept : calls(o.calls), deaths(o.deaths) { o.deaths = nullptr; }
  Counter(const Counter&) = delete;
  ~Counter() {
    if (deaths != nullptr) ++*deaths;
  }
};

// How it answers depends on its first argument.
Value Answer(const Args& args, Counter& counter) {
  // Counted before any branch, so calls that end in a throw are counted too.
  ++*counter.calls;
  const Realm realm = args.realm();
  const std::string how = args[0].TextOr("");
  // An error that is returned is a plain result: the script receives it and nothing is thrown. The
  // next branch makes an exception of its text instead.
  if (how == "error") return realm.NewError("handed back");
  if (how == "throw") return realm.Throw("thrown at the script");
  if (how == "pending") {
    (void)args[1].Get("boom");  // a getter that throws; its exception is let through
    // Tells the engine that an exception is already pending, so the script catches the getter's
    // own RangeError, not a new error.
    return realm.Exception();
  }
  // The C++ exception must not pass through the engine's frames; the script is to see it as an
  // InternalError with the same message.
  if (how == "c++") throw std::runtime_error("a C++ failure");
  const Value out = realm.NewArray();
  out.Set("0", realm.NewInt(static_cast<int64_t>(args.size())));
  // Reading an argument beyond those given is allowed and gives undefined.
  out.Set("1", realm.NewBool(args[5].IsUndefined()));
  out.Set("2", args.Self().Own());
  // `out` is const and so can't be moved from; a second reference is returned and the first goes
  // with `out`.
  return out.Own();
}

Value Named(const Args& args) { return args.realm().NewString("named"); }

TEST_F(ValueTest, NativeFunctionsAnswerThrowOrLetFailuresThrough) {
  int calls = 0;
  int deaths = 0;
  {
    // The 2 is the argument count the script sees as `length`; it does not limit the calls, which
    // pass one or two. The temporary state is moved in, and its own end must not count as a death.
    const Value fn = NewFunction<Counter, Answer>(realm_, "Counter", 2, Counter(&calls, &deaths));
    ASSERT_TRUE(fn.IsFunction());
    // The global gets a reference of its own, so the function is now held twice: here and by `fn`.
    realm_.Global().Set("answer", fn.Own());
    realm_.Global().Set("named", NewFunction<Named>(realm_, "named", 3));
    const struct {
      const char* code;
      const char* want;
    } cases[] = {
        {"answer.call('me', 'ok', 2)", "[2,true,\"me\"]"},
        {"[answer.length, named.name, named.length, named()]", "[2,\"named\",3,\"named\"]"},
        {"var e = answer('error'); [e instanceof Error, e.message]", "[true,\"handed back\"]"},
        {"try { answer('throw'); 'no' } catch (e) { [e instanceof Error, e.message] }",
         "[true,\"thrown at the script\"]"},
        {"try { answer('pending', {get boom() { throw new RangeError('from the getter'); }}) } catch (e) { e.message }",
         "\"from the getter\""},
        {"try { answer('c++') } catch (e) { [e.name, e.message] }", "[\"InternalError\",\"a C++ failure\"]"},
    };
    for (const auto& c : cases) {
      auto r = vm_->Eval(c.code, "native.js");
      ASSERT_TRUE(r.ok()) << c.code << ": " << r.status().message();
      EXPECT_EQ(r->ToJson(), c.want) << c.code;
    }
    // Five of the evaluations call `answer`, one for each way it can end. The second case only
    // reads its `length` and calls `named`.
    EXPECT_EQ(calls, 5);
    EXPECT_EQ(deaths, 0);
    // Drops the global's reference; the one in `fn` goes at the end of this block. Both have to be
    // gone before the state can die.
    ASSERT_TRUE(vm_->Eval("delete globalThis.answer", "drop.js").ok());
  }
  // The state goes with the last reference to its function.
  JS_RunGC(vm_->runtime()->get());
  EXPECT_EQ(deaths, 1);
}

}  // namespace
}  // namespace scriptenv
