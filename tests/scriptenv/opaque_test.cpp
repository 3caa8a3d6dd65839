/*
 * Checks that a native value can be tied to an engine object: Opaque makes an object that holds
 * the value, Get finds it again by the object's class, and the value is destroyed with the object.
 * Pinned counts destructions, so a value kept too long shows as too few deaths and one freed early
 * as too many.
 */
#include "scriptenv/opaque.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>

#include "scriptenv/owned.h"
#include "scriptenv/vm.h"

namespace scriptenv {
namespace {

// Counts its own destruction; cannot be moved (as state guarded by a lock).
struct Pinned {
  explicit Pinned(int* deaths, int tag) : deaths(deaths), tag(tag) {}
  ~Pinned() { ++*deaths; }
  Pinned(const Pinned&) = delete;
  Pinned& operator=(const Pinned&) = delete;
  int* deaths;
  int tag;
  std::mutex mu;
};

// Move-only state.
struct Moving {
  std::unique_ptr<std::string> text;
};

class OpaqueTest : public ::testing::Test {
 protected:
  // rt_ is declared first, so the runtime exists when the context is made from it; the destructor
  // frees the context before rt_ lets go.
  OpaqueTest() : rt_(Runtime::New()), ctx_(JS_NewContext(rt_->get())) {}
  ~OpaqueTest() override {
    if (ctx_ != nullptr) JS_FreeContext(ctx_);
  }
  std::shared_ptr<Runtime> rt_;
  JSContext* ctx_;
};

TEST_F(OpaqueTest, HeldValueLivesExactlyAsLongAsItsObject) {
  int deaths = 0;
  {
    Value a(ctx_, Opaque<Pinned>::Make(ctx_, "Pinned", &deaths, 1));
    Value b(ctx_, Opaque<Pinned>::Make(ctx_, "Pinned", &deaths, 2));
    ASSERT_NE(Opaque<Pinned>::Get(a.get()), nullptr);
    EXPECT_EQ(Opaque<Pinned>::Get(a.get())->tag, 1);
    EXPECT_EQ(Opaque<Pinned>::Get(b.get())->tag, 2);
    // A function that keeps the holder as its data keeps the value alive.
    JSValue data = b.get();
    // The function takes its own reference to the data, so data can be a plain handle borrowed
    // from b.
    Value fn(ctx_, JS_NewCFunctionData(
                       ctx_, [](JSContext*, JSValueConst, int, JSValueConst*, int, JSValue*) { return JS_UNDEFINED; },
                       0, 0, 1, &data));
    b.reset();
    a.reset();
    // The value of a had no other reference and goes at once; that of b is still held by fn, also
    // through the collection that follows.
    EXPECT_EQ(deaths, 1);
    JS_RunGC(rt_->get());
    EXPECT_EQ(deaths, 1);
  }
  EXPECT_EQ(deaths, 2);
}

TEST_F(OpaqueTest, ValuesAreFoundOnlyInTheirOwnClass) {
  int deaths = 0;
  Value pinned(ctx_, Opaque<Pinned>::Make(ctx_, "Pinned", &deaths, 7));
  Value moving(ctx_, Opaque<Moving>::New(ctx_, "Moving", Moving{std::make_unique<std::string>("kept")}));
  Value plain(ctx_, JS_NewObject(ctx_));
  Value number(ctx_, JS_NewInt32(ctx_, 3));
  const struct {
    const char* what;
    JSValueConst v;
    bool pinned;
    bool moving;
  } cases[] = {
      {"pinned holder", pinned.get(), true, false}, {"moving holder", moving.get(), false, true},
      {"plain object", plain.get(), false, false},  {"number", number.get(), false, false},
      {"undefined", JS_UNDEFINED, false, false},
  };
  // Get answers null for an object of another class and for values that are not objects at all.
  for (const auto& c : cases) {
    EXPECT_EQ(Opaque<Pinned>::Get(c.v) != nullptr, c.pinned) << c.what;
    EXPECT_EQ(Opaque<Moving>::Get(c.v) != nullptr, c.moving) << c.what;
  }
  EXPECT_EQ(*Opaque<Moving>::Get(moving.get())->text, "kept");
}

TEST_F(OpaqueTest, EveryRuntimeRegistersTheClassAndFreesItsValues) {
  int deaths = 0;
  {
    auto other = Runtime::New();
    JSContext* ctx = JS_NewContext(other->get());
    JSValue there = Opaque<Pinned>::Make(ctx, "Pinned", &deaths, 2);
    // Both runtimes are alive at once, so the class has to work in each of them side by side.
    Value here(ctx_, Opaque<Pinned>::Make(ctx_, "Pinned", &deaths, 1));
    EXPECT_EQ(Opaque<Pinned>::Get(there)->tag, 2);
    EXPECT_EQ(Opaque<Pinned>::Get(here.get())->tag, 1);
    // Left to the instance: freeing it collects the object.
    Value keep(ctx, there);
    {
      // This handle has a scope of its own because it must be freed before the context.
      Value global(ctx, JS_GetGlobalObject(ctx));
      // The global object takes over the reference, so nothing in the test owns the object any
      // more.
      ASSERT_EQ(JS_SetPropertyStr(ctx, global.get(), "held", keep.release()), 1);
    }
    JS_FreeContext(ctx);
    JS_RunGC(other->get());
    // The one death is that of the object left in the other runtime; here lives until the block
    // ends.
    EXPECT_EQ(deaths, 1);
  }
  EXPECT_EQ(deaths, 2);
}

}  // namespace
}  // namespace scriptenv
