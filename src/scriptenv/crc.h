// The global `crc` of a script instance: checksum16/32/64 over a Buffer with
// a polynomial in reversed bit order, and checksumModbus. Bad arguments stop
// the whole script run with an error the script cannot catch.
//
// Thread-safety: each crc object has table caches of its own; reads take no
// lock and a table is built once under the cache's lock.
#pragma once

#include <quickjs.h>

#include <cstdint>
#include <span>
#include <string_view>

#include "core/status.h"
#include "scriptenv/vm.h"

namespace scriptenv {

// Defines a new `crc` object (with new caches) as a global of the instance.
core::Status AttachCrc(JSContext* ctx);
// AttachCrc for a new instance; its failure (only when the global cannot be
// defined) does not fail the instance.
core::Status InstallCrc(Vm& vm);
inline constexpr std::string_view kCrcGlobals[] = {"crc"};
inline constexpr Extension kCrcExtension = {"crc", kCrcGlobals, InstallCrc};

// The checksums themselves (tables built on each call; for tests and tools).
uint16_t Crc16(std::span<const uint8_t> data, uint16_t poly);
uint32_t Crc32(std::span<const uint8_t> data, uint32_t poly);
uint64_t Crc64(std::span<const uint8_t> data, uint64_t poly);
uint16_t CrcModbus(std::span<const uint8_t> data);

}  // namespace scriptenv
