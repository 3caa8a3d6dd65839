// The engine's allocations, counted per runtime so that the memory of all
// engines can be read from any thread (the engine's own figures belong to
// the thread running it). The limit and the figures behave as the engine's
// default allocator's do.
//
// Thread-safety: an account is written only by the thread running its
// runtime; its figure and EngineBytes() may be read from any thread.
#pragma once

#include <quickjs.h>

#include <atomic>
#include <cstddef>

namespace scriptenv {

// Bytes the engine has allocated on all live runtimes of the process (the
// allocator's per-block bytes included). Any thread.
size_t EngineBytes();

// The allocation count of one runtime, part of EngineBytes() while it lives.
// Made before its runtime and destroyed after it.
class MemoryAccount {
 public:
  MemoryAccount();
  ~MemoryAccount();
  MemoryAccount(const MemoryAccount&) = delete;
  MemoryAccount& operator=(const MemoryAccount&) = delete;

  // The allocator functions of a runtime counted here (this account is their opaque).
  static const JSMallocFunctions& Allocator();
  // Bytes allocated now, as the engine reckons them. Any thread.
  size_t Bytes() const { return bytes_.load(std::memory_order_relaxed); }

 private:
  friend struct AllocatorAccess;
  std::atomic<size_t> bytes_{0};
};

}  // namespace scriptenv
