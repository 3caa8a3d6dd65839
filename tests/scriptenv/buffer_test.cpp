/*
 * Checks the passage of bytes between scripts and native code. BufferToBytes reads a script value
 * as a range of bytes in the script's own storage, BytesToBuffer makes a script Buffer holding a
 * copy of native bytes, and IsBuffer tells which values count as buffers. The fixture evaluates
 * snippets in one Vm per test and applies these functions to the resulting values, so a global set
 * by one snippet is there for the next.
 */
#include "scriptenv/buffer.h"

#include <gtest/gtest.h>

#include <vector>

#include "errors/response_error.h"
#include "scriptenv/builtins.h"

namespace scriptenv {
namespace {

class BufferTest : public ::testing::Test {
 protected:
  BufferTest() : vm_(std::move(*GetVm())) {}
  // A failed evaluation is recorded as a test failure and gives an empty Value, so the missing
  // result is not dereferenced.
  Value Eval(const char* code) {
    auto r = vm_->Eval(code, "t.js");
    EXPECT_TRUE(r.ok()) << r.status().message();
    return r.ok() ? std::move(*r) : Value();
  }
  // Bytes as a list, or the error code and text.
  std::string Bytes(const char* code) {
    Value v = Eval(code);
    auto b = BufferToBytes(v);
    if (!b.ok()) {
      // A status without a response record prints with code 0, so it cannot be mistaken for one of
      // the expected codes.
      const auto* r = errors::AsResponse(b.status());
      return std::to_string(r ? r->Code : 0) + " " + b.status().message();
    }
    std::string out;
    for (uint8_t c : *b) out += std::to_string(c) + ",";
    return out;
  }
  std::unique_ptr<Vm> vm_;
};

// An empty range is accepted at offset 1 of two bytes but refused at offset 2: the offset must lie
// below the storage size even for length 0, which is why Buffer.alloc(0) fails too. Numbers are
// converted first, so '2' gives two bytes and NaN is reported as 0. A plain Uint8Array has no
// offset property, and the message shows -1 for it.
TEST_F(BufferTest, BytesOfViews) {
  const struct {
    const char* code;
    const char* want;
  } cases[] = {
      {"Buffer.from([1,2,3,4])", "1,2,3,4,"},
      {"Buffer.from([1,2,3,4]).subarray(1,3)", "2,3,"},
      {"Buffer.from([1,2]).subarray(1,1)", ""},
      {"Buffer.alloc(0)", "100040010 offset 0 或 length 0 超出 buffer 大小"},
      {"Buffer.from([1,2]).subarray(2,2)", "100040010 offset 2 或 length 0 超出 buffer 大小"},
      {"new Uint8Array([1,2])", "100040010 offset -1 或 length 2 超出 buffer 大小"},
      {"5", "100040007 参数格式非Object"},
      {"({})", "100040008 未找到buffer"},
      {"({buffer: 1})", "100040009 参数格式非arrayBuffer"},
      {"({buffer: new ArrayBuffer(4), offset: 1.9, length: '2'})", "0,0,"},
      {"({buffer: new ArrayBuffer(4), offset: NaN, length: 5})", "100040010 offset 0 或 length 5 超出 buffer 大小"},
  };
  for (const auto& c : cases) EXPECT_EQ(Bytes(c.code), c.want) << c.code;
  // The data record of the range error.
  Value v = Eval("Buffer.alloc(0)");
  auto st = BufferToBytes(v).status();
  EXPECT_EQ(*errors::AsResponse(st)->Data, (nlohmann::json{{"offset", 0}, {"length", 0}}));
  EXPECT_EQ(errors::AsResponse(st)->StatusCode, 400);
}

TEST_F(BufferTest, ViewsShowLaterChanges) {
  Value whole = Eval("globalThis.b = Buffer.from([1,2,3,4]); b");
  Value sub = Eval("b.subarray(1,3)");
  auto bytes = BufferToBytes(sub);
  ASSERT_TRUE(bytes.ok());
  Eval("b[2] = 9");
  // The range starts at index 1 of b, so the script's b[2] is element 1 here. The write shows
  // without a second call.
  EXPECT_EQ((*bytes)[1], 9);
}

// Storage that only the getter's result holds: the bytes stay readable and
// are the script's, after the engine collected everything it could.
TEST_F(BufferTest, StorageMadeByAGetterLivesAsLongAsTheBytes) {
  const struct {
    const char* code;
    size_t size;
    uint8_t fill;
  } cases[] = {
      {"({get buffer() { const b = new ArrayBuffer(4096); new Uint8Array(b).fill(7); return b; },"
       " offset: 0, length: 4096})",
       4096, 7},
      // offset and length are read before the storage is taken: a getter of
      // theirs cannot swap the storage under the pointer.
      {"(() => { let cur = new ArrayBuffer(8); new Uint8Array(cur).fill(3);"
       " return {get buffer() { return cur; }, offset: 2, get length() {"
       "   cur = new ArrayBuffer(1 << 16); new Uint8Array(cur).fill(9); return 1024; }}; })()",
       1024, 9},
  };
  // In the second row the length getter swaps 8 bytes of 3 for 65536 bytes of 9. Getting 1024
  // nines shows that the storage was fetched after the length.
  for (const auto& c : cases) {
    Value v = Eval(c.code);
    auto b = BufferToBytes(v);
    ASSERT_TRUE(b.ok()) << c.code << ": " << b.status().message();
    // From here on only b can keep the storage from being collected.
    v.reset();
    JS_RunGC(JS_GetRuntime(vm_->ctx()));
    Eval("for (let i = 0; i < 64; i++) new ArrayBuffer(4096)");  // reuse of freed storage would show
    ASSERT_EQ(b->size(), c.size) << c.code;
    for (uint8_t x : *b) ASSERT_EQ(x, c.fill) << c.code;
  }
}

// What counts is a property named buffer, own or inherited, whatever its value. Values that are
// not objects fail, even the text 'buffer'.
TEST_F(BufferTest, IsBufferRule) {
  EXPECT_TRUE(IsBuffer(Eval("new Uint8Array(1)")));
  EXPECT_TRUE(IsBuffer(Eval("({buffer: undefined})")));
  EXPECT_TRUE(IsBuffer(Eval("Object.create({buffer: 1})")));
  EXPECT_FALSE(IsBuffer(Eval("NaN")));
  EXPECT_FALSE(IsBuffer(Eval("null")));
  EXPECT_FALSE(IsBuffer(Eval("'buffer'")));
}

TEST_F(BufferTest, BytesToBufferCopies) {
  std::vector<uint8_t> native = {7, 8, 9};
  auto b = BytesToBuffer(vm_->realm(), native);
  ASSERT_TRUE(b.ok()) << b.status().message();
  JSValue global = JS_GetGlobalObject(vm_->ctx());
  // The engine takes over the value it is given, so release hands the reference on and the owner
  // does not free it a second time.
  JS_SetPropertyStr(vm_->ctx(), global, "x", b->release());
  JS_FreeValue(vm_->ctx(), global);
  Value r = Eval("x[0] = 1; [Buffer.isBuffer(x), x.toString('hex')].join()");
  EXPECT_EQ(native[0], 7);  // the script changed its own copy
  const char* s = JS_ToCString(vm_->ctx(), r.get());
  EXPECT_STREQ(s, "true,010809");
  JS_FreeCString(vm_->ctx(), s);
}

TEST_F(BufferTest, MissingBufferClass) {
  const struct {
    const char* setup;
    int64_t code;
    const char* text;
  } cases[] = {
      {"Buffer = undefined", 100040011, "未加载Buffer"},
      {"Buffer = {}", 100040012, "未加载Buffer from方法"},
      {"Buffer = {from: 1}", 100040013, "Buffer from方法类型非FunctionCall"},
  };
  // The rows share one Vm, each replacing the Buffer left by the one before, so the class must be
  // looked up anew at every call.
  for (const auto& c : cases) {
    Eval(c.setup);
    auto b = BytesToBuffer(vm_->realm(), std::vector<uint8_t>{1});
    ASSERT_FALSE(b.ok());
    EXPECT_EQ(errors::AsResponse(b.status())->Code, c.code);
    EXPECT_EQ(b.status().message(), c.text);
  }
}

}  // namespace
}  // namespace scriptenv
