// Lock annotations checked at compile time by clang's -Wthread-safety (see
// scripts/check-sources.sh); with any other compiler they expand to nothing.
//
//   GUARDED_BY(mu)         a member read or written only with `mu` held
//   PT_GUARDED_BY(mu)      the object a pointer member points at, likewise
//   REQUIRES(mu...)        the caller holds `mu` exclusively
//   REQUIRES_SHARED(mu...) the caller holds `mu` at least for reading
//   EXCLUDES(mu...)        the caller must not hold `mu` (the function takes it)
//   ACQUIRE / RELEASE / ACQUIRE_SHARED / RELEASE_SHARED / TRY_ACQUIRE
//                          a function that takes or lets go of a lock
//   ASSERT_CAPABILITY(mu)  from here on `mu` is known to be held
//   CAPABILITY("name")     a class that is a lock
//   SCOPED_CAPABILITY      a class whose objects hold a lock for their life
//   RETURN_CAPABILITY(mu)  a function that returns (a reference to) `mu`
//   NO_THREAD_SAFETY_ANALYSIS
//                          the function is not checked; every use says why
//
// The gRPC headers bring in a second set of such macros, three of them with
// the same names (GUARDED_BY, PT_GUARDED_BY, NO_THREAD_SAFETY_ANALYSIS) and
// the same meaning. Those are dropped before ours are defined, so whichever
// header comes first, the names keep working and no redefinition is reported.
//
// Thread-safety: macros only.
#pragma once

#if defined(__clang__)
#define UDP_LOCK_ATTRIBUTE(x) __attribute__((x))
#else
#define UDP_LOCK_ATTRIBUTE(x)
#endif

#undef GUARDED_BY
#undef PT_GUARDED_BY
#undef NO_THREAD_SAFETY_ANALYSIS

#define CAPABILITY(name) UDP_LOCK_ATTRIBUTE(capability(name))
#define SCOPED_CAPABILITY UDP_LOCK_ATTRIBUTE(scoped_lockable)
#define GUARDED_BY(mu) UDP_LOCK_ATTRIBUTE(guarded_by(mu))
#define PT_GUARDED_BY(mu) UDP_LOCK_ATTRIBUTE(pt_guarded_by(mu))
#define REQUIRES(...) UDP_LOCK_ATTRIBUTE(requires_capability(__VA_ARGS__))
#define REQUIRES_SHARED(...) UDP_LOCK_ATTRIBUTE(requires_shared_capability(__VA_ARGS__))
#define EXCLUDES(...) UDP_LOCK_ATTRIBUTE(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) UDP_LOCK_ATTRIBUTE(acquire_capability(__VA_ARGS__))
#define ACQUIRE_SHARED(...) UDP_LOCK_ATTRIBUTE(acquire_shared_capability(__VA_ARGS__))
#define RELEASE(...) UDP_LOCK_ATTRIBUTE(release_capability(__VA_ARGS__))
#define RELEASE_SHARED(...) UDP_LOCK_ATTRIBUTE(release_shared_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) UDP_LOCK_ATTRIBUTE(try_acquire_capability(__VA_ARGS__))
#define TRY_ACQUIRE_SHARED(...) UDP_LOCK_ATTRIBUTE(try_acquire_shared_capability(__VA_ARGS__))
#define ASSERT_CAPABILITY(mu) UDP_LOCK_ATTRIBUTE(assert_capability(mu))
#define ASSERT_SHARED_CAPABILITY(mu) UDP_LOCK_ATTRIBUTE(assert_shared_capability(mu))
#define RETURN_CAPABILITY(mu) UDP_LOCK_ATTRIBUTE(lock_returned(mu))
#define NO_THREAD_SAFETY_ANALYSIS UDP_LOCK_ATTRIBUTE(no_thread_safety_analysis)
