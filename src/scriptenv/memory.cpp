#include "scriptenv/memory.h"

#include <malloc.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "core/mutex.h"

namespace scriptenv {
namespace {

// Never destroyed: runtimes may still be freed by threads that outlive the
// process's static objects.
struct AccountList {
  core::Mutex mu;
  std::vector<const MemoryAccount*> all GUARDED_BY(mu);
};
AccountList& Accounts() {
  static auto* accounts = new AccountList;
  return *accounts;
}

constexpr size_t kBlockOverhead = 8;  // the allocator's own bytes per block, as the engine reckons

size_t BlockBytes(const void* p) { return ::malloc_usable_size(const_cast<void*>(p)) + kBlockOverhead; }

}  // namespace

// The allocator's way into an account.
struct AllocatorAccess {
  // Only the thread running the runtime allocates from it, so the account is
  // a copy of the runtime's own figure, published with a plain store (no
  // locked add on every allocation).
  static void Note(JSMallocState* s, ptrdiff_t delta) {
    s->malloc_size += static_cast<size_t>(delta);
    static_cast<MemoryAccount*>(s->opaque)->bytes_.store(s->malloc_size, std::memory_order_relaxed);
  }

  static void* Malloc(JSMallocState* s, size_t size) {
    if (s->malloc_size + size > s->malloc_limit) return nullptr;
    void* p = std::malloc(size);
    if (p == nullptr) return nullptr;
    s->malloc_count++;
    Note(s, static_cast<ptrdiff_t>(BlockBytes(p)));
    return p;
  }

  static void Free(JSMallocState* s, void* p) {
    if (p == nullptr) return;
    s->malloc_count--;
    Note(s, -static_cast<ptrdiff_t>(BlockBytes(p)));
    std::free(p);
  }

  static void* Realloc(JSMallocState* s, void* p, size_t size) {
    if (p == nullptr) return size == 0 ? nullptr : Malloc(s, size);
    const size_t old = BlockBytes(p);
    if (size == 0) {
      Free(s, p);
      return nullptr;
    }
    if (s->malloc_size + size - (old - kBlockOverhead) > s->malloc_limit) return nullptr;
    void* q = std::realloc(p, size);
    if (q == nullptr) return nullptr;
    Note(s, static_cast<ptrdiff_t>(BlockBytes(q)) - static_cast<ptrdiff_t>(old));
    return q;
  }

  static size_t UsableSize(const void* p) { return ::malloc_usable_size(const_cast<void*>(p)); }
};

MemoryAccount::MemoryAccount() {
  AccountList& accounts = Accounts();
  core::MutexLock lk(accounts.mu);
  accounts.all.push_back(this);
}

MemoryAccount::~MemoryAccount() {
  AccountList& accounts = Accounts();
  core::MutexLock lk(accounts.mu);
  auto& all = accounts.all;
  all.erase(std::remove(all.begin(), all.end(), this), all.end());
}

const JSMallocFunctions& MemoryAccount::Allocator() {
  static const JSMallocFunctions kCounted = {AllocatorAccess::Malloc, AllocatorAccess::Free, AllocatorAccess::Realloc,
                                             AllocatorAccess::UsableSize};
  return kCounted;
}

size_t EngineBytes() {
  AccountList& accounts = Accounts();
  core::MutexLock lk(accounts.mu);
  size_t n = 0;
  for (const MemoryAccount* a : accounts.all) n += a->Bytes();
  return n;
}

}  // namespace scriptenv
