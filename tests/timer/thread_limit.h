// Helpers for tests of what happens when no thread can be started.
#pragma once

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <thread>

#include "support/wait.h"

namespace timertest {

// Sanitizer runtimes reserve terabytes of address space: an address-space
// limit cannot be applied under them.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kCanLimitAddressSpace = false;
#else
inline constexpr bool kCanLimitAddressSpace = true;
#endif

// Caps this process's address space at its present size plus 1 MiB: a new
// thread's stack (8 MiB by default) no longer fits, small allocations still
// do. Meant for a child process of a death-style test.
inline bool NoRoomForThreadStacks() {
  std::ifstream statm("/proc/self/statm");
  long pages = 0;
  if (!(statm >> pages)) return false;
  const rlim_t size = static_cast<rlim_t>(pages) * static_cast<rlim_t>(sysconf(_SC_PAGESIZE)) + (1 << 20);
  const struct rlimit lim { size, size };
  return setrlimit(RLIMIT_AS, &lim) == 0;
}

// The C library keeps the stacks of ended threads for new ones; child
// processes started from now on (re-executed death tests) keep none, so every
// new thread needs a new stack.
inline void NoThreadStackCacheInChildren() { setenv("GLIBC_TUNABLES", "glibc.pthread.stack_cache_size=0", 1); }

using testsupport::Eventually;

}  // namespace timertest
