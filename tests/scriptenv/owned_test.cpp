#include "scriptenv/owned.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "scriptenv/vm.h"

namespace scriptenv {
namespace {

// What a runtime holds: allocated blocks and atoms.
struct Figures {
  int64_t blocks;
  int64_t atoms;
  bool operator==(const Figures&) const = default;
};
std::ostream& operator<<(std::ostream& os, const Figures& f) {
  return os << "{blocks " << f.blocks << ", atoms " << f.atoms << "}";
}

// A bare engine context (no libraries) and the runtime's allocation figures.
class OwnedTest : public ::testing::Test {
 protected:
  OwnedTest() : rt_(Runtime::New()), ctx_(JS_NewContext(rt_->get())) {}
  ~OwnedTest() override { JS_FreeContext(ctx_); }

  Figures Now() const {
    JSMemoryUsage u{};
    JS_ComputeMemoryUsage(rt_->get(), &u);
    return {u.malloc_count, u.atom_count};
  }
  Value Eval(const std::string& code) {
    Value v(ctx_, JS_Eval(ctx_, code.c_str(), code.size(), "t.js", JS_EVAL_TYPE_GLOBAL));
    EXPECT_FALSE(JS_IsException(v.get())) << code;
    return v;
  }

  std::shared_ptr<Runtime> rt_;
  JSContext* ctx_;
};

// Each case makes owners of engine memory and hands them around; once they
// are gone the runtime must hold exactly what it held before (a leak shows
// as more, a second release as less, or as a crash under the sanitizers).
TEST_F(OwnedTest, EveryOwnerReleasesOnceWhateverItsMoves) {
  Value number = Eval("12345.678");
  Value wide = Eval("'温度 ' + 21");  // not ASCII: the conversion allocates
  Value obj = Eval("({alpha: 1, beta: 2, gamma: 3})");
  // Fresh atom names per use: a name the engine already holds would only be counted.
  int serial = 0;
  auto name = [&serial] { return "owned_test_key_" + std::to_string(++serial); };

  const struct {
    const char* what;
    std::function<void()> run;
  } cases[] = {
      {"value moved and assigned",
       [&] {
         Value a(ctx_, JS_NewObject(ctx_));
         Value b(ctx_, JS_NewArray(ctx_));
         b = std::move(a);
         EXPECT_TRUE(JS_IsObject(b.get()));
         EXPECT_FALSE(JS_IsArray(ctx_, b.get()));
         EXPECT_TRUE(JS_IsUndefined(a.get()));  // NOLINT: moved-from is empty by contract
         Value c(std::move(b));
         a = Value(ctx_, JS_NewObject(ctx_));  // a moved-from owner takes a new value
         c.reset();
         c.reset();
       }},
      {"value released to the engine",
       [&] {
         Value a(ctx_, JS_NewObject(ctx_));
         JS_Throw(ctx_, a.release());  // the engine holds it as the pending exception
         EXPECT_TRUE(JS_IsUndefined(a.get()));
         ClearException(ctx_);
       }},
      {"text destroyed", [&] { EXPECT_EQ(CString::Of(ctx_, number.get()).view(), "12345.678"); }},
      {"text moved, both destroyed",
       [&] {
         CString a = CString::Of(ctx_, wide.get());
         CString b(std::move(a));
         EXPECT_FALSE(a);  // NOLINT: moved-from is empty by contract
         EXPECT_EQ(a.c_str(), nullptr);
         EXPECT_EQ(b.view(), "温度 21");
       }},
      {"text assigned over a held text",
       [&] {
         CString a = CString::Of(ctx_, wide.get());
         CString b = CString::Of(ctx_, number.get());
         b = std::move(a);
         EXPECT_EQ(b.view(), "温度 21");
         a = CString::Of(ctx_, number.get());  // a moved-from owner takes a new text
         EXPECT_EQ(a.str(), "12345.678");
       }},
      {"text assigned to itself",
       [&] {
         CString a = CString::Of(ctx_, wide.get());
         CString& same = a;
         a = std::move(same);
         EXPECT_EQ(a.view(), "温度 21");
       }},
      {"text reset twice",
       [&] {
         CString a = CString::Of(ctx_, number.get());
         a.reset();
         a.reset();
         EXPECT_TRUE(a.view().empty());
       }},
      {"atom destroyed", [&] { EXPECT_TRUE(Atom::New(ctx_, name())); }},
      {"atom moved and assigned",
       [&] {
         Atom a = Atom::New(ctx_, name());
         Atom b = Atom::New(ctx_, name());
         const JSAtom held = a.get();
         b = std::move(a);
         EXPECT_EQ(b.get(), held);
         EXPECT_FALSE(a);  // NOLINT: moved-from is empty by contract
         Atom c(std::move(b));
         EXPECT_EQ(CString::OfAtom(ctx_, c.get()).view(), "owned_test_key_" + std::to_string(serial - 1));
       }},
      {"atom released to the engine",
       [&] {
         Atom a = Atom::New(ctx_, name());
         JS_FreeAtom(ctx_, a.release());
         EXPECT_FALSE(a);
       }},
      {"atom of a value used as a key",
       [&] {
         Value key(ctx_, JS_NewString(ctx_, name().c_str()));
         Atom a = Atom::FromValue(ctx_, key.get());
         ASSERT_TRUE(a);
         EXPECT_EQ(JS_HasProperty(ctx_, obj.get(), a.get()), 0);
       }},
      {"property list destroyed",
       [&] {
         auto keys = PropertyList::Own(ctx_, obj.get(), JS_GPN_STRING_MASK | JS_GPN_ENUM_ONLY);
         ASSERT_TRUE(keys);
         EXPECT_EQ(keys->size(), 3u);
       }},
      {"property list moved and assigned",
       [&] {
         auto keys = PropertyList::Own(ctx_, obj.get(), JS_GPN_STRING_MASK);
         ASSERT_TRUE(keys);
         PropertyList a(std::move(*keys));
         EXPECT_TRUE(keys->empty());
         PropertyList b = std::move(*PropertyList::Own(ctx_, obj.get(), JS_GPN_STRING_MASK));
         b = std::move(a);
         EXPECT_TRUE(a.empty());  // NOLINT: moved-from is empty by contract
         ASSERT_EQ(b.size(), 3u);
         EXPECT_EQ(CString::OfAtom(ctx_, b[2]).view(), "gamma");
         b.reset();
         b.reset();
       }},
      {"engine memory freed",
       [&] {
         EngineMemory<char> p(static_cast<char*>(js_malloc(ctx_, 64)), EngineFree{ctx_});
         ASSERT_NE(p, nullptr);
         EngineMemory<char> q(std::move(p));
         EXPECT_EQ(p, nullptr);  // NOLINT: moved-from is empty by contract
       }},
      {"pending exception cleared",
       [&] {
         JS_Throw(ctx_, JS_NewString(ctx_, "温度 pending"));
         ClearException(ctx_);
         EXPECT_FALSE(JS_HasException(ctx_));
       }},
  };
  for (const auto& c : cases) {
    const Figures before = Now();
    c.run();
    EXPECT_EQ(Now(), before) << c.what;
  }
}

TEST_F(OwnedTest, PropertyListNamesTheOwnKeysInOrder) {
  Value obj = Eval(
      "const o = Object.create({inherited: 1}); o.b = 1; o.a = 2; o[Symbol('s')] = 3;"
      "Object.defineProperty(o, 'hidden', {value: 4, enumerable: false}); o");
  const struct {
    int flags;
    std::vector<std::string> want;
  } cases[] = {
      {JS_GPN_STRING_MASK | JS_GPN_ENUM_ONLY, {"b", "a"}},
      {JS_GPN_STRING_MASK, {"b", "a", "hidden"}},
  };
  for (const auto& c : cases) {
    auto keys = PropertyList::Own(ctx_, obj.get(), c.flags);
    ASSERT_TRUE(keys);
    std::vector<std::string> got;
    for (const JSPropertyEnum& e : keys->entries()) got.push_back(CString::OfAtom(ctx_, e.atom).str());
    EXPECT_EQ(got, c.want) << c.flags;
  }
}

TEST_F(OwnedTest, FailedListingLeavesTheExceptionPending) {
  Value proxy = Eval("new Proxy({}, {ownKeys() { throw new RangeError('no keys'); }})");
  auto keys = PropertyList::Own(ctx_, proxy.get(), JS_GPN_STRING_MASK);
  EXPECT_FALSE(keys);
  ASSERT_TRUE(JS_HasException(ctx_));
  Value e(ctx_, JS_GetException(ctx_));
  EXPECT_EQ(TextOr(ctx_, e.get(), "?"), "RangeError: no keys");
}

TEST_F(OwnedTest, TextOfValues) {
  const struct {
    const char* code;
    std::optional<std::string> want;  // nullopt: the conversion fails
  } cases[] = {
      {"'plain'", "plain"},
      {"'a' + 'b'.repeat(3) + '温度'", "abbb温度"},
      {"'nul\\0inside'", std::string("nul\0inside", 10)},
      {"1.5", "1.5"},
      {"-0", "0"},
      {"null", "null"},
      {"undefined", "undefined"},
      {"[1, [2, 3]]", "1,2,3"},
      {"({toString() { return 'custom'; }})", "custom"},
      {"({toString() { throw new Error('refused'); }})", std::nullopt},
      {"Symbol('s')", std::nullopt},
      {"10n ** 20n", "100000000000000000000"},
  };
  for (const auto& c : cases) {
    Value v = Eval(c.code);
    EXPECT_EQ(TryText(ctx_, v.get()), c.want) << c.code;
    // A failed conversion leaves its exception for the caller; the fallback form clears it.
    EXPECT_EQ(JS_HasException(ctx_) != 0, !c.want.has_value()) << c.code;
    ClearException(ctx_);
    EXPECT_EQ(TextOr(ctx_, v.get(), "<none>"), c.want.value_or("<none>")) << c.code;
    EXPECT_FALSE(JS_HasException(ctx_)) << c.code;
  }
}

TEST_F(OwnedTest, ErrorValueCarriesItsMessage) {
  for (const std::string& text :
       {std::string("send data failed"), std::string("无效的二项式"), std::string("cut\0here", 8), std::string()}) {
    Value e(ctx_, NewErrorValue(ctx_, text));
    ASSERT_TRUE(JS_IsError(ctx_, e.get()));
    Value message(ctx_, JS_GetPropertyStr(ctx_, e.get(), "message"));
    EXPECT_EQ(TryText(ctx_, message.get()), text);
    // As the engine's own errors: the message does not show among the keys.
    auto keys = PropertyList::Own(ctx_, e.get(), JS_GPN_STRING_MASK | JS_GPN_ENUM_ONLY);
    ASSERT_TRUE(keys);
    EXPECT_TRUE(keys->empty());
    EXPECT_EQ(TextOr(ctx_, e.get(), "?"), text.empty() ? "Error" : "Error: " + text);
  }
}

}  // namespace
}  // namespace scriptenv
