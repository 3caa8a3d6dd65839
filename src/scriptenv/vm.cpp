#include "scriptenv/vm.h"

#include <malloc.h>
#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iostream>
#include <mutex>
#include <vector>

#include "errors/response_error.h"
#include "scriptenv/crc.h"
#include "scriptenv/native.h"
#include "scriptenv/owned.h"
#include "scriptenv/require.h"
#include "scriptenv/script_log.h"

extern "C" {
// Emitted by qjs_bytecode at build time: {name, data, size} per library, then zeros.
struct UdpScriptBundle {
  const char* name;
  const uint8_t* data;
  size_t size;
};
extern const UdpScriptBundle kUdpScriptBundles[];
}

namespace scriptenv {
namespace {

// The libraries in the order of the bundle table and the public globals
// that show each one's value.
struct Library {
  std::array<const char*, 2> names;
};
constexpr std::array<Library, kLibraryCount> kLibraries = {{
    {{"bcd", nullptr}},
    {{"Buffer", nullptr}},
    {{"lodash", "_"}},
    {{"cryptoJs", "CryptoJS"}},
    {{"moment", nullptr}},
    {{"xmlJs", nullptr}},
    {{"formulajsformulajs", "formulajs"}},
    {{"iconvLite", "iconv"}},
}};
constexpr size_t kBuffer = 1;

// Defines `name` on the global object as a plain data property.
void DefineData(JSContext* ctx, JSValueConst name, JSValue value) {
  Value global(ctx, JS_GetGlobalObject(ctx));
  const Atom atom = Atom::FromValue(ctx, name);
  // The engine takes `value` whatever the outcome.
  JS_DefinePropertyValue(ctx, global.get(), atom.get(), value,
                         JS_PROP_CONFIGURABLE | JS_PROP_WRITABLE | JS_PROP_ENUMERABLE);
}

// Getter of a lazy library global: runs the library, then becomes data.
JSValue LazyGet(JSContext* ctx, JSValueConst, int, JSValueConst*, int magic, JSValue* data) {
  Vm* vm = Vm::From(ctx);
  // A value kept elsewhere (the context store) may outlive its instance.
  if (vm == nullptr) return JS_ThrowReferenceError(ctx, "脚本实例已关闭, 无法加载库");
  // While a library runs, it sees the libraries before it in the table as
  // loaded and itself and those after it as not yet defined, as with eager
  // loading (lodash looks at the global "_" while it sets up).
  if (vm->loading() >= 0 && magic >= vm->loading()) return JS_UNDEFINED;
  JSValue v = vm->Library(static_cast<size_t>(magic));
  if (JS_IsException(v)) return v;
  DefineData(ctx, data[0], JS_DupValue(ctx, v));
  return v;
}

// Setter: an assignment replaces the accessor with the assigned value.
JSValue LazySet(JSContext* ctx, JSValueConst, int argc, JSValueConst* argv, int, JSValue* data) {
  DefineData(ctx, data[0], JS_DupValue(ctx, argc > 0 ? argv[0] : JS_UNDEFINED));
  return JS_UNDEFINED;
}

void DefineLazy(JSContext* ctx, JSValueConst global, const char* name, int lib) {
  Value key(ctx, JS_NewString(ctx, name));
  JSValue data[1] = {key.get()};  // the functions keep references of their own
  JSValue get = JS_NewCFunctionData(ctx, NativeData<LazyGet>, 0, lib, 1, data);
  JSValue set = JS_NewCFunctionData(ctx, NativeData<LazySet>, 1, lib, 1, data);
  const Atom atom = Atom::New(ctx, name);
  // The engine takes both functions whatever the outcome.
  JS_DefinePropertyGetSet(ctx, global, atom.get(), get, set, JS_PROP_CONFIGURABLE | JS_PROP_ENUMERABLE);
}

// crypto.getRandomValues(typedArray): fills it from the kernel's generator.
JSValue GetRandomValues(JSContext* ctx, JSValueConst, int argc, JSValueConst* argv) {
  if (argc < 1) return JS_ThrowTypeError(ctx, "getRandomValues: a typed array is required");
  size_t offset = 0, length = 0, bytes_per_element = 0;
  Value buf(ctx, JS_GetTypedArrayBuffer(ctx, argv[0], &offset, &length, &bytes_per_element));
  if (JS_IsException(buf.get())) return JS_EXCEPTION;
  size_t size = 0;
  // The typed array argument keeps its storage alive while we write.
  uint8_t* p = JS_GetArrayBuffer(ctx, &size, buf.get());
  buf.reset();
  if (p == nullptr) return JS_EXCEPTION;
  if (length > 65536) return JS_ThrowRangeError(ctx, "getRandomValues: more than 65536 bytes");
  for (size_t done = 0; done < length;) {
    const ssize_t n = ::getrandom(p + offset + done, length - done, 0);
    if (n <= 0) return JS_ThrowInternalError(ctx, "getRandomValues: no random bytes");
    done += static_cast<size_t>(n);
  }
  return JS_DupValue(ctx, argv[0]);
}

// ---- console ----

std::string Str(JSContext* ctx, JSValueConst v) { return TextOr(ctx, v, "[object]"); }

// An argument as util.format shows it: text as is, objects as JSON where possible.
std::string Inspect(JSContext* ctx, JSValueConst v) {
  if (JS_IsString(v)) return Str(ctx, v);
  if (JS_IsObject(v) && !JS_IsFunction(ctx, v) && !JS_IsError(ctx, v)) {
    const Value j(ctx, JS_JSONStringify(ctx, v, JS_UNDEFINED, JS_UNDEFINED));
    if (JS_IsException(j.get())) {
      ClearException(ctx);
    } else if (!JS_IsUndefined(j.get())) {
      return Str(ctx, j.get());
    }
  }
  return Str(ctx, v);
}

// util.format: %s %d %i %f %j %o %O %% in a leading text, the rest appended.
std::string Format(JSContext* ctx, int argc, JSValueConst* argv) {
  std::string out;
  int next = 0;
  if (argc > 0 && JS_IsString(argv[0])) {
    const std::string f = Str(ctx, argv[0]);
    next = 1;
    for (size_t i = 0; i < f.size(); ++i) {
      if (f[i] != '%' || i + 1 >= f.size()) {
        out.push_back(f[i]);
        continue;
      }
      const char c = f[i + 1];
      if (c == '%') {
        out.push_back('%');
        ++i;
        continue;
      }
      if (std::strchr("sdifjoO", c) == nullptr || next >= argc) {
        out.push_back(f[i]);
        continue;
      }
      JSValueConst a = argv[next++];
      ++i;
      if (c == 's') {
        out += JS_IsString(a) ? Str(ctx, a) : Inspect(ctx, a);
      } else if (c == 'd' || c == 'i' || c == 'f') {
        double d = 0;
        if (JS_ToFloat64(ctx, &d, a) != 0) {
          ClearException(ctx);
          out += "NaN";
        } else if (c == 'i') {
          out += Str(ctx, JS_NewFloat64(ctx, d < 0 ? -std::floor(-d) : std::floor(d)));
        } else {
          out += Str(ctx, JS_NewFloat64(ctx, d));
        }
      } else {
        out += Inspect(ctx, a);
      }
    }
  }
  for (; next < argc; ++next) {
    if (!out.empty() || next > 0) out.push_back(' ');
    out += Inspect(ctx, argv[next]);
  }
  return out;
}

// One console line at a time, whole.
core::Mutex& ConsoleMutex() {
  static core::Mutex mu;
  return mu;
}

JSValue UtilFormat(JSContext* ctx, JSValueConst, int argc, JSValueConst* argv) {
  const std::string s = Format(ctx, argc, argv);
  return JS_NewStringLen(ctx, s.data(), s.size());
}

JSValue ConsoleWrite(JSContext* ctx, JSValueConst, int argc, JSValueConst* argv, int to_stderr) {
  const time_t now = std::time(nullptr);
  struct tm tm {};
  ::localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);
  const std::string line = stamp + Format(ctx, argc, argv) + "\n";
  core::MutexLock lk(ConsoleMutex());
  const int fd = to_stderr != 0 ? STDERR_FILENO : STDOUT_FILENO;
  (void)!::write(fd, line.data(), line.size());
  return JS_UNDEFINED;
}

void SetFunction(JSContext* ctx, JSValueConst obj, const char* name, JSCFunction* fn, int length) {
  JS_SetPropertyStr(ctx, obj, name, JS_NewCFunction(ctx, fn, name, length));
}

}  // namespace

// ---- Runtime ----

namespace {

struct SharedLimits {
  core::Mutex mu;
  Limits limits GUARDED_BY(mu);
};
SharedLimits& ProcessLimits() {
  static SharedLimits limits;
  return limits;
}

int64_t Ticks(Runtime::Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

}  // namespace

Limits DefaultLimits() {
  SharedLimits& p = ProcessLimits();
  core::MutexLock lk(p.mu);
  return p.limits;
}

void SetDefaultLimits(const Limits& limits) {
  SharedLimits& p = ProcessLimits();
  core::MutexLock lk(p.mu);
  p.limits = limits;
}

std::shared_ptr<Runtime> Runtime::New() { return New(DefaultLimits()); }

namespace {

// The engine's allocations, counted per runtime so that the memory of all
// engines can be read from any thread (the engine's own figures belong to
// the thread running it). Limit and figures behave as the engine's default
// allocator's do.
struct Account {
  std::atomic<size_t> bytes{0};
};

// Never destroyed: runtimes may still be freed by threads that outlive the
// process's static objects.
struct AccountList {
  core::Mutex mu;
  std::vector<Account*> all GUARDED_BY(mu);
};
AccountList& Accounts() {
  static auto* accounts = new AccountList;
  return *accounts;
}

constexpr size_t kBlockOverhead = 8;  // the allocator's own bytes per block, as the engine reckons

size_t BlockBytes(const void* p) { return ::malloc_usable_size(const_cast<void*>(p)) + kBlockOverhead; }

// Only the thread running the runtime allocates from it, so the account is
// a copy of the runtime's own figure, published with a plain store (no
// locked add on every allocation).
void Note(JSMallocState* s, ptrdiff_t delta) {
  s->malloc_size += static_cast<size_t>(delta);
  static_cast<Account*>(s->opaque)->bytes.store(s->malloc_size, std::memory_order_relaxed);
}

void* CountedMalloc(JSMallocState* s, size_t size) {
  if (s->malloc_size + size > s->malloc_limit) return nullptr;
  void* p = std::malloc(size);
  if (p == nullptr) return nullptr;
  s->malloc_count++;
  Note(s, static_cast<ptrdiff_t>(BlockBytes(p)));
  return p;
}

void CountedFree(JSMallocState* s, void* p) {
  if (p == nullptr) return;
  s->malloc_count--;
  Note(s, -static_cast<ptrdiff_t>(BlockBytes(p)));
  std::free(p);
}

void* CountedRealloc(JSMallocState* s, void* p, size_t size) {
  if (p == nullptr) return size == 0 ? nullptr : CountedMalloc(s, size);
  const size_t old = BlockBytes(p);
  if (size == 0) {
    CountedFree(s, p);
    return nullptr;
  }
  if (s->malloc_size + size - (old - kBlockOverhead) > s->malloc_limit) return nullptr;
  void* q = std::realloc(p, size);
  if (q == nullptr) return nullptr;
  Note(s, static_cast<ptrdiff_t>(BlockBytes(q)) - static_cast<ptrdiff_t>(old));
  return q;
}

size_t UsableSize(const void* p) { return ::malloc_usable_size(const_cast<void*>(p)); }

const JSMallocFunctions kCountedMalloc = {CountedMalloc, CountedFree, CountedRealloc, UsableSize};

}  // namespace

size_t EngineBytes() {
  AccountList& accounts = Accounts();
  core::MutexLock lk(accounts.mu);
  size_t n = 0;
  for (const Account* a : accounts.all) n += a->bytes.load(std::memory_order_relaxed);
  return n;
}

std::shared_ptr<Runtime> Runtime::New(const Limits& limits) {
  auto account = std::make_unique<Account>();
  JSRuntime* rt = JS_NewRuntime2(&kCountedMalloc, account.get());
  if (rt == nullptr) return nullptr;
  {
    AccountList& accounts = Accounts();
    core::MutexLock lk(accounts.mu);
    accounts.all.push_back(account.get());
  }
  std::shared_ptr<Runtime> r(new Runtime(rt));
  r->account_ = account.release();
  if (limits.memory_bytes > 0) JS_SetMemoryLimit(rt, limits.memory_bytes);
  JS_SetMaxStackSize(rt, limits.stack_bytes);
  return r;
}

Runtime::Runtime(JSRuntime* rt) : rt_(rt) {
  JS_SetRuntimeOpaque(rt_, this);
  JS_SetInterruptHandler(rt_, OnInterrupt, this);
}

Runtime::~Runtime() {
  JS_FreeRuntime(rt_);
  if (account_ == nullptr) return;
  auto* a = static_cast<Account*>(account_);
  {
    AccountList& accounts = Accounts();
    core::MutexLock lk(accounts.mu);
    auto& all = accounts.all;
    all.erase(std::remove(all.begin(), all.end(), a), all.end());
  }
  delete a;
}

Runtime* Runtime::From(JSRuntime* rt) { return static_cast<Runtime*>(JS_GetRuntimeOpaque(rt)); }

int Runtime::OnInterrupt(JSRuntime*, void* self) {
  auto* r = static_cast<Runtime*>(self);
  const Stop why = r->Reason();
  if (why == kNotStopped) return 0;
  r->MarkStopped(why);
  return 1;
}

Runtime::Stop Runtime::Reason() const {
  if (interrupted_.load()) return kByInterrupt;
  const int64_t d = deadline_.load();
  if (d != kNoDeadline && Ticks(Clock::now()) >= d) return kByDeadline;
  if (const core::Context* w = watched_.load(); w != nullptr && w->Stopped()) {
    const auto wd = w->Deadline();
    return wd && Clock::now() >= *wd ? kByDeadline : kByInterrupt;
  }
  return kNotStopped;
}

bool Runtime::Expired() const { return Reason() != kNotStopped; }

bool Runtime::StopIfExpired() {
  const Stop why = Reason();
  if (why == kNotStopped) return false;
  MarkStopped(why);
  return true;
}

std::string_view Runtime::StopText() const {
  return stopped_.load() == kByInterrupt ? kRunInterruptedText : kRunTimeoutText;
}

void Runtime::SetDeadline(Clock::time_point t) {
  {
    core::MutexLock lk(mu_);
    deadline_.store(Ticks(t));
    stopped_.store(kNotStopped);
  }
  cv_.notify_all();
}

void Runtime::ClearDeadline() {
  {
    core::MutexLock lk(mu_);
    deadline_.store(kNoDeadline);
  }
  cv_.notify_all();
}

void Runtime::Interrupt() {
  {
    core::MutexLock lk(mu_);
    interrupted_.store(true);
  }
  cv_.notify_all();
}

void Runtime::ClearInterrupt() {
  core::MutexLock lk(mu_);
  interrupted_.store(false);
  stopped_.store(kNotStopped);
}

void Runtime::Watch(const core::Context* ctx) { watched_.store(ctx); }

bool Runtime::WaitFor(Clock::duration d) {
  using namespace std::chrono_literals;
  const Clock::time_point start = Clock::now();
  // Saturates instead of overflowing for sleeps of centuries.
  const Clock::time_point end = d >= Clock::time_point::max() - start ? Clock::time_point::max() : start + d;
  // A watched context has no way to wake us: look at it every few milliseconds.
  const Clock::duration slice = watched_.load() != nullptr ? Clock::duration(10ms) : Clock::duration(1h);
  core::MutexLock lk(mu_);
  for (;;) {
    if (const Stop why = Reason(); why != kNotStopped) {
      MarkStopped(why);
      return false;
    }
    const Clock::time_point now = Clock::now();
    if (now >= end) return true;
    Clock::time_point until = end;
    if (const int64_t dl = deadline_.load(); dl != kNoDeadline) {
      until =
          std::min(until, Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::nanoseconds(dl))));
    }
    if (until - now > slice) until = now + slice;
    cv_.wait_until(lk.Native(), until);
  }
}

void Runtime::RestoreDeadline(int64_t ticks) {
  {
    core::MutexLock lk(mu_);
    deadline_.store(ticks);
  }
  cv_.notify_all();
}

RunDeadline::RunDeadline(Runtime& rt, Runtime::Clock::duration limit)
    : rt_(rt), saved_deadline_(rt.deadline_.load()), saved_watch_(rt.watched_.load()) {
  const Runtime::Clock::time_point now = Runtime::Clock::now();
  rt_.SetDeadline(
      Bounded(limit >= Runtime::Clock::time_point::max() - now ? Runtime::Clock::time_point::max() : now + limit));
}

RunDeadline::RunDeadline(Runtime& rt, const core::Context& ctx)
    : rt_(rt), watching_(true), saved_deadline_(rt.deadline_.load()), saved_watch_(rt.watched_.load()) {
  const auto d = ctx.Deadline();
  rt_.SetDeadline(Bounded(d ? *d : Runtime::Clock::time_point::max()));
  rt_.Watch(&ctx);
}

RunDeadline::RunDeadline(Runtime& rt, const core::Context& ctx, Runtime::Clock::duration limit)
    : rt_(rt), watching_(true), saved_deadline_(rt.deadline_.load()), saved_watch_(rt.watched_.load()) {
  Runtime::Clock::time_point t = Runtime::Clock::now() + limit;
  if (const auto d = ctx.Deadline(); d && *d < t) t = *d;
  rt_.SetDeadline(Bounded(t));
  rt_.Watch(&ctx);
}

Runtime::Clock::time_point RunDeadline::Bounded(Runtime::Clock::time_point t) const {
  if (saved_deadline_ == Runtime::kNoDeadline) return t;
  const Runtime::Clock::time_point outer(
      std::chrono::duration_cast<Runtime::Clock::duration>(std::chrono::nanoseconds(saved_deadline_)));
  return std::min(t, outer);
}

RunDeadline::~RunDeadline() {
  // An inner guard that watched a context hands the outer one's back (an
  // outer context still stops the run after the inner one ends).
  if (watching_) rt_.Watch(saved_watch_);
  rt_.RestoreDeadline(saved_deadline_);
}

// ---- Vm ----

Vm::Vm(std::shared_ptr<Runtime> rt, JSContext* ctx) : rt_(std::move(rt)), ctx_(ctx) { JS_SetContextOpaque(ctx_, this); }

Vm::~Vm() {
  for (Value& v : libs_) v.reset();  // before the context they belong to
  // Values kept elsewhere can keep the engine context alive after this
  // instance is gone: nothing may reach it through the context any more.
  JS_SetContextOpaque(ctx_, nullptr);
  JS_FreeContext(ctx_);
  // The instance's objects form cycles through their engine context; collect
  // them now rather than when the runtime goes, so native state held by them
  // (a context store handle, say) is released with the instance even while
  // other instances or stored values keep the runtime alive.
  JS_RunGC(rt_->get());
}

namespace {
std::string StopErrorText(std::string_view why) { return "InternalError: " + std::string(why); }
}  // namespace

JSValue ThrowStop(JSContext* ctx) {
  Runtime* rt = Runtime::From(JS_GetRuntime(ctx));
  const std::string_view text = rt != nullptr ? rt->StopText() : kRunTimeoutText;
  JS_ThrowInternalError(ctx, "%.*s", static_cast<int>(text.size()), text.data());
  JSValue thrown = JS_GetException(ctx);
  JS_SetUncatchableError(ctx, thrown, 1);  // neither catch nor finally of the script runs
  return JS_Throw(ctx, thrown);
}

JSValue AfterNative(JSContext* ctx, JSValue r) noexcept {
  Runtime* rt = Runtime::From(JS_GetRuntime(ctx));
  if (rt == nullptr || !rt->StopIfExpired()) return r;
  if (JS_IsException(r)) {
    ClearException(ctx);
  } else {
    Value dropped(ctx, r);
  }
  return ThrowStop(ctx);
}

std::string Vm::TakeException() {
  const Value e(ctx_, JS_GetException(ctx_));
  std::string text = Str(ctx_, e.get());
  // The engine's own error when the interrupt handler stopped the run, or a
  // blocking native's early return: shown as the reason of the stop.
  if (rt_->TimedOut() && (text == "InternalError: interrupted" || text == StopErrorText(kRunTimeoutText) ||
                          text == StopErrorText(kRunInterruptedText))) {
    return std::string(rt_->StopText());
  }
  return text;
}

core::Result<Value> Vm::Eval(std::string_view code, const std::string& name) {
  // QuickJS wants a terminating NUL after the text.
  const std::string src(code);
  JSValue v = JS_Eval(ctx_, src.c_str(), src.size(), name.c_str(), JS_EVAL_TYPE_GLOBAL);
  if (JS_IsException(v)) return core::Error(TakeException());
  return Value(ctx_, v);
}

JSValue Vm::Library(size_t index) {
  if (!JS_IsUndefined(libs_[index].get())) return JS_DupValue(ctx_, libs_[index].get());
  const UdpScriptBundle& b = kUdpScriptBundles[index];
  JSValue fn = JS_ReadObject(ctx_, b.data, b.size, JS_READ_OBJ_BYTECODE);
  if (JS_IsException(fn)) return fn;
  // The bundle is one expression: its completion value is the library.
  const int outer = loading_;
  loading_ = static_cast<int>(index);
  Value value(ctx_, JS_EvalFunction(ctx_, fn));  // takes `fn`
  loading_ = outer;
  if (JS_IsException(value.get())) return JS_EXCEPTION;
  if (index == kBuffer) {  // the bundle's module object: the global is its class
    value = Value(ctx_, JS_GetPropertyStr(ctx_, value.get(), "Buffer"));
    if (JS_IsException(value.get())) return JS_EXCEPTION;
  }
  libs_[index] = std::move(value);
  return JS_DupValue(ctx_, libs_[index].get());
}

core::Result<std::unique_ptr<Vm>> GetVm(std::shared_ptr<Runtime> rt) {
  JSContext* ctx = JS_NewContext(rt->get());
  if (ctx == nullptr) return core::Error("cannot create a script instance");
  std::unique_ptr<Vm> vm(new Vm(std::move(rt), ctx));
  Value global_value(ctx, JS_GetGlobalObject(ctx));
  JSValueConst global = global_value.get();

  JSValue console = JS_NewObject(ctx);
  for (const auto& [name, to_stderr] : {std::pair{"log", 0}, std::pair{"info", 0}, std::pair{"debug", 0},
                                        std::pair{"warn", 1}, std::pair{"error", 1}}) {
    JS_SetPropertyStr(ctx, console, name,
                      JS_NewCFunctionMagic(ctx, NativeMagic<ConsoleWrite>, name, 0, JS_CFUNC_generic_magic, to_stderr));
  }
  JS_SetPropertyStr(ctx, global, "console", console);  // takes `console`

  const Value util(ctx, JS_NewObject(ctx));
  SetFunction(ctx, util.get(), "format", Native<UtilFormat>, 1);
  if (core::Status req = AttachRequire(ctx, util.get()); !req.ok()) return req;

  if (JS_SetPropertyStr(ctx, global, "_state", JS_NewObject(ctx)) < 0) {
    return errors::Wrap400Err(core::Error(vm->TakeException()), kStateRefusedCode);
  }

  JSValue crypto = JS_NewObject(ctx);
  SetFunction(ctx, crypto, "getRandomValues", Native<GetRandomValues>, 1);
  JS_SetPropertyStr(ctx, global, "crypto", crypto);  // takes `crypto`

  // Every library runs on first access to one of its globals.
  for (size_t i = 0; i < kLibraryCount; ++i) {
    for (const char* name : kLibraries[i].names) {
      if (name != nullptr) DefineLazy(ctx, global, name, static_cast<int>(i));
    }
  }
  global_value.reset();
  if (auto st = AttachApilib(ctx); !st.ok()) return st;
  if (auto st = SetVM(ctx, LogOptions{}); !st.ok()) return st;
  (void)AttachCrc(ctx);  // can only fail when the global cannot be defined
  return vm;
}

core::Result<std::unique_ptr<Vm>> GetVm() {
  auto rt = Runtime::New();
  if (!rt) return core::Error("cannot create a script runtime");
  return GetVm(std::move(rt));
}

core::Result<std::unique_ptr<Vm>> GetVmCallback(const std::function<core::Status(Vm&)>& callback) {
  auto vm = GetVm();
  if (!vm.ok()) return vm;
  (void)AttachCrc((*vm)->ctx());  // once more, as the factory always did; result not used
  if (!callback) return vm;
  if (auto st = callback(**vm); !st.ok()) return st;
  return vm;
}

}  // namespace scriptenv
