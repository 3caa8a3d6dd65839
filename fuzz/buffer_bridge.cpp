// Fuzz target: the Buffer bridge (IsBuffer, BufferToBytes, BytesToBuffer).
//
// The input chooses the shape of a Buffer-like script value and carries its
// bytes: the storage member (a real Buffer's ArrayBuffer, an ArrayBuffer or
// SharedArrayBuffer of some size, a getter that returns a fresh ArrayBuffer
// each time, a typed array, a text, a detached or resizable buffer) and the
// offset and length members (plain numbers of every kind, texts, getters
// that detach, shrink or replace the storage while the bridge reads them).
// Whatever BufferToBytes hands out must be readable in full and must make a
// Buffer again with the same bytes.
//
// Input: byte 0 the shape and storage, byte 1 the offset (from 0xF0 on: a
// disturbing getter), byte 2 the length, bytes 3-10 two 32-bit numbers, the
// rest the payload bytes.
#include <quickjs.h>

#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "check.h"
#include "scriptenv/buffer.h"
#include "scriptenv/builtins.h"
#include "scriptenv/native.h"
#include "scriptenv/vm.h"

namespace {

// detach(arrayBuffer): takes the storage away, as a transfer would.
scriptenv::Value Detach(const scriptenv::Args& args) {
  if (args.size() > 0) JS_DetachArrayBuffer(args.realm().get(), args[0].get());
  return args.realm().Undefined();
}

scriptenv::Vm& Engine() {
  static const std::unique_ptr<scriptenv::Vm> vm = [] {
    auto v = scriptenv::GetVm();
    FUZZ_CHECK(v.ok());
    const scriptenv::Realm realm = (*v)->realm();
    realm.Global().Set("detach", scriptenv::NewFunction<Detach>(realm, "detach", 1));
    return std::move(*v);
  }();
  return *vm;
}

// The storage member's expression; `payload` is a Buffer of the input's
// bytes, %A% and %B% the input's two numbers.
const char* const kStorage[] = {
    "payload.buffer",
    "new ArrayBuffer(%A%)",
    "new SharedArrayBuffer(%A% % 65536)",
    "undefined",
    "null",
    "'text'",
    "%A%",
    "new Uint8Array(payload.buffer)",
    "(function () { var b = new ArrayBuffer(payload.length); detach(b); return b; })()",
    "new ArrayBuffer(payload.length, {maxByteLength: payload.length + 64})",
    "payload",
    "{}",
};
// Ways the storage can be reached: a data member, a getter making a fresh
// buffer on every read, an inherited member, a real Buffer or a view of one.
const char* const kShapes[] = {
    "var v = {buffer: %S%, offset: %O%, length: %L%};",
    "var v = {get buffer() { return %S%; }, offset: %O%, length: %L%};",
    "var v = Object.create({buffer: %S%}); v.offset = %O%; v.length = %L%;",
    "var v = payload;",
    "var v = payload.subarray(%A% % (payload.length + 1));",
};
// Offset and length members.
const char* const kNumbers[] = {
    "0",
    "1",
    "-1",
    "%A%",
    "%B%",
    "payload.length",
    "payload.length + 1",
    "2147483647",
    "4294967295",
    "4294967296",
    "9007199254740993",
    "1e300",
    "-1e300",
    "NaN",
    "Infinity",
    "-Infinity",
    "0.5",
    "-0",
    "'3'",
    "'x'",
    "undefined",
    "null",
    "[]",
    "{}",
    "10n",
    "({valueOf() { if (v.buffer instanceof ArrayBuffer) detach(v.buffer); return 0; }})",
};
// Getters put over offset or length, run while the bridge reads the value.
const char* const kGetters[] = {
    "if (v.buffer instanceof ArrayBuffer) detach(v.buffer); return 0;",
    "if (v.buffer && v.buffer.resize) v.buffer.resize(0); return %A%;",
    "v.buffer = new ArrayBuffer(1); return 0;",
    "throw new Error('no member');",
};

std::string Replace(std::string s, const std::string& from, const std::string& to) {
  for (size_t at = 0; (at = s.find(from, at)) != std::string::npos; at += to.size()) s.replace(at, from.size(), to);
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 11) return 0;
  scriptenv::Vm& vm = Engine();
  const scriptenv::Realm realm = vm.realm();
  const std::span<const uint8_t> payload(data + 11, size - 11);
  uint32_t a = 0, b = 0;
  std::memcpy(&a, data + 3, 4);
  std::memcpy(&b, data + 7, 4);

  // The plain round trip first: bytes -> Buffer -> the same bytes.
  auto buf = scriptenv::BytesToBuffer(realm, payload);
  FUZZ_CHECK(buf.ok());
  {
    auto back = scriptenv::BufferToBytes(*buf);
    if (payload.empty()) {
      FUZZ_CHECK(!back.ok());  // an empty storage has no valid offset
    } else {
      FUZZ_CHECK(back.ok());
      FUZZ_CHECK(back->size() == payload.size());
      FUZZ_CHECK(std::memcmp(back->data(), payload.data(), payload.size()) == 0);
    }
  }

  // Then a shaped value.
  const unsigned kind = data[0];
  std::string code = kShapes[kind % std::size(kShapes)];
  code = Replace(code, "%S%", kStorage[(kind / std::size(kShapes)) % std::size(kStorage)]);
  code = Replace(code, "%O%", kNumbers[data[1] % std::size(kNumbers)]);
  code = Replace(code, "%L%", kNumbers[data[2] % std::size(kNumbers)]);
  if (data[1] >= 0xF0) {  // a getter that disturbs the storage while the bridge reads
    code += std::string("Object.defineProperty(v, '") + ((data[1] & 4) ? "length" : "offset") +
            "', {get: function () { " + kGetters[data[1] & 3] + " }, configurable: true});";
  }
  code = Replace(code, "%A%", std::to_string(a % (1u << 20)));
  code = Replace(code, "%B%", std::to_string(b));
  code += " v";

  realm.Global().Set("payload", buf->Own());
  auto value = vm.Eval(code, "shape.js");
  if (!value.ok()) return 0;
  if (!scriptenv::IsBuffer(*value)) return 0;
  auto bytes = scriptenv::BufferToBytes(*value);
  if (!bytes.ok()) return 0;
  // Every byte handed out must be readable, and must make a Buffer again.
  const std::vector<uint8_t> copy(bytes->begin(), bytes->end());
  auto again = scriptenv::BytesToBuffer(realm, copy);
  FUZZ_CHECK(again.ok());
  auto round = scriptenv::BufferToBytes(*again);
  FUZZ_CHECK(round.ok() != copy.empty());
  if (round.ok()) FUZZ_CHECK(std::vector<uint8_t>(round->begin(), round->end()) == copy);
  return 0;
}
