// The bridge between native byte lists and script Buffer objects.
//
// Thread-safety: the functions touch only the given engine context, which is
// used by one thread at a time (see vm.h).
#pragma once

#include <quickjs.h>

#include <cstdint>
#include <span>

#include "core/status.h"
#include "scriptenv/vm.h"

namespace scriptenv {

// An object with a property named "buffer" (own or inherited, any value).
bool IsBuffer(JSContext* ctx, JSValueConst v);

// The bytes of a Buffer view: a view of its storage, valid while the script
// value lives (use it at once). Fails with the catalogue codes 100040007 to
// 100040010 ("参数格式非Object", "未找到buffer", "参数格式非arrayBuffer",
// "offset %d 或 length %d 超出 buffer 大小").
core::Result<std::span<const uint8_t>> BufferToBytes(JSContext* ctx, JSValueConst v);

// A new Buffer of the engine holding a copy of `bytes`, made by the global
// Buffer.from. Fails with 100040011 to 100040013 when that is missing.
core::Result<Value> BytesToBuffer(JSContext* ctx, std::span<const uint8_t> bytes);

}  // namespace scriptenv
