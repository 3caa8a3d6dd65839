// Sanitizer builds only. librdkafka starts its threads and takes its locks
// through the C11 thread functions, which glibc implements by calling its
// POSIX thread internals directly, behind the sanitizers' interceptors: the
// sanitizer then meets threads it never registered (and crashes in them) and
// locks it never saw. These definitions in the executable take precedence
// over glibc's and route every C11 call through the intercepted POSIX one;
// glibc's C11 types have the layout of their POSIX counterparts.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)

#include <pthread.h>
#include <threads.h>

#include <cerrno>
#include <cstdint>
#include <new>

namespace {

static_assert(sizeof(mtx_t) == sizeof(pthread_mutex_t));
static_assert(sizeof(cnd_t) == sizeof(pthread_cond_t));
static_assert(sizeof(thrd_t) == sizeof(pthread_t));

struct Start {
  thrd_start_t fn;
  void* arg;
};

void* Run(void* p) {
  const Start s = *static_cast<Start*>(p);
  delete static_cast<Start*>(p);
  return reinterpret_cast<void*>(static_cast<intptr_t>(s.fn(s.arg)));
}

int Code(int rc) {
  switch (rc) {
    case 0:
      return thrd_success;
    case ENOMEM:
      return thrd_nomem;
    case ETIMEDOUT:
      return thrd_timedout;
    case EBUSY:
      return thrd_busy;
    default:
      return thrd_error;
  }
}

pthread_mutex_t* M(mtx_t* m) { return reinterpret_cast<pthread_mutex_t*>(m); }
pthread_cond_t* C(cnd_t* c) { return reinterpret_cast<pthread_cond_t*>(c); }

}  // namespace

extern "C" {

int thrd_create(thrd_t* t, thrd_start_t fn, void* arg) {
  auto* s = new (std::nothrow) Start{fn, arg};
  if (s == nullptr) return thrd_nomem;
  pthread_t th;
  if (const int rc = pthread_create(&th, nullptr, &Run, s); rc != 0) {
    delete s;
    return Code(rc);
  }
  *t = th;
  return thrd_success;
}

int thrd_join(thrd_t t, int* res) {
  void* r = nullptr;
  const int rc = pthread_join(t, &r);
  if (rc == 0 && res != nullptr) *res = static_cast<int>(reinterpret_cast<intptr_t>(r));
  return Code(rc);
}

int thrd_detach(thrd_t t) { return Code(pthread_detach(t)); }

int mtx_init(mtx_t* m, int type) {
  pthread_mutexattr_t a;
  pthread_mutexattr_init(&a);
  if ((type & mtx_recursive) != 0) pthread_mutexattr_settype(&a, PTHREAD_MUTEX_RECURSIVE);
  const int rc = pthread_mutex_init(M(m), &a);
  pthread_mutexattr_destroy(&a);
  return Code(rc);
}
int mtx_lock(mtx_t* m) { return Code(pthread_mutex_lock(M(m))); }
int mtx_trylock(mtx_t* m) { return Code(pthread_mutex_trylock(M(m))); }
int mtx_timedlock(mtx_t* m, const struct timespec* ts) { return Code(pthread_mutex_timedlock(M(m), ts)); }
int mtx_unlock(mtx_t* m) { return Code(pthread_mutex_unlock(M(m))); }
void mtx_destroy(mtx_t* m) { pthread_mutex_destroy(M(m)); }

int cnd_init(cnd_t* c) { return Code(pthread_cond_init(C(c), nullptr)); }
int cnd_signal(cnd_t* c) { return Code(pthread_cond_signal(C(c))); }
int cnd_broadcast(cnd_t* c) { return Code(pthread_cond_broadcast(C(c))); }
int cnd_wait(cnd_t* c, mtx_t* m) { return Code(pthread_cond_wait(C(c), M(m))); }
int cnd_timedwait(cnd_t* c, mtx_t* m, const struct timespec* ts) {
  return Code(pthread_cond_timedwait(C(c), M(m), ts));
}
void cnd_destroy(cnd_t* c) { pthread_cond_destroy(C(c)); }

}  // extern "C"

#endif
