// The bridge between native byte lists and script Buffer objects.
//
// Thread-safety: the functions touch only the instance of the given values,
// which is used by one thread at a time (see runtime.h).
#pragma once

#include <cstdint>
#include <span>

#include "core/status.h"
#include "scriptenv/value.h"

namespace scriptenv {

// Catalogue codes of the bridge's failures (status 400).
inline constexpr int64_t kNotObjectCode = 100040007;              // "参数格式非Object"
inline constexpr int64_t kNoBufferCode = 100040008;               // "未找到buffer"
inline constexpr int64_t kNotArrayBufferCode = 100040009;         // "参数格式非arrayBuffer"
inline constexpr int64_t kOutOfRangeCode = 100040010;             // "offset %d 或 length %d 超出 buffer 大小"
inline constexpr int64_t kNoBufferClassCode = 100040011;          // "未加载Buffer"
inline constexpr int64_t kNoBufferFromCode = 100040012;           // "未加载Buffer from方法"
inline constexpr int64_t kBufferFromNotFunctionCode = 100040013;  // "Buffer from方法类型非FunctionCall"

// An object with a property named "buffer" (own or inherited, any value).
bool IsBuffer(Ref v);

// The bytes of a Buffer view and the ArrayBuffer they live in: the storage
// is held for as long as this object lives, whatever the script does with the
// view meanwhile (a `buffer` getter may hand out a fresh ArrayBuffer that
// nothing else keeps). Destroy it before the instance; it shows later writes
// of scripts to the storage.
class BufferBytes {
 public:
  BufferBytes(Value storage, std::span<const uint8_t> bytes) : storage_(std::move(storage)), bytes_(bytes) {}

  std::span<const uint8_t> span() const { return bytes_; }
  operator std::span<const uint8_t>() const { return bytes_; }  // NOLINT: used where a span is wanted
  const uint8_t* data() const { return bytes_.data(); }
  size_t size() const { return bytes_.size(); }
  bool empty() const { return bytes_.empty(); }
  uint8_t operator[](size_t i) const { return bytes_[i]; }
  auto begin() const { return bytes_.begin(); }
  auto end() const { return bytes_.end(); }

 private:
  Value storage_;
  std::span<const uint8_t> bytes_;
};

// The bytes of a Buffer view (`offset` and `length` are read first, then
// `buffer`). Fails with kNotObjectCode to kOutOfRangeCode
// ("参数格式非Object", "未找到buffer", "参数格式非arrayBuffer",
// "offset %d 或 length %d 超出 buffer 大小").
core::Result<BufferBytes> BufferToBytes(Ref v);

// A new Buffer of the instance holding a copy of `bytes`, made by the global
// Buffer.from. Fails with kNoBufferClassCode to kBufferFromNotFunctionCode
// when that is missing.
core::Result<Value> BytesToBuffer(Realm realm, std::span<const uint8_t> bytes);
// The same with a given `from` function called with `buffer` as `this` (the
// ones captured when the instance was made, out of the script's reach).
core::Result<Value> BytesToBufferWith(Ref buffer, Ref from, std::span<const uint8_t> bytes);

}  // namespace scriptenv
