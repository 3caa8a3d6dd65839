#include "scriptenv/crc.h"

#include <array>
#include <atomic>
#include <cmath>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <unordered_map>

#include "core/mutex.h"
#include "scriptenv/buffer.h"
#include "scriptenv/inspect.h"
#include "scriptenv/native.h"
#include "scriptenv/opaque.h"

namespace scriptenv {
namespace {

// The reflected table of a polynomial given in reversed bit order.
template <class T>
std::array<T, 256> Table(T poly) {
  std::array<T, 256> t{};
  for (unsigned i = 0; i < 256; ++i) {
    T c = static_cast<T>(i);
    for (int k = 0; k < 8; ++k) c = (c & 1) ? static_cast<T>((c >> 1) ^ poly) : static_cast<T>(c >> 1);
    t[i] = c;
  }
  return t;
}

template <class T>
T Update(const std::array<T, 256>& t, T reg, std::span<const uint8_t> data) {
  for (uint8_t b : data) reg = static_cast<T>(t[(reg ^ b) & 0xFF] ^ (reg >> 8));
  return reg;
}

const std::array<uint16_t, 256>& ModbusTable() {
  static const auto kT = Table<uint16_t>(0xA001);
  return kT;
}

// Tables per polynomial, built once; lookups after the first take no lock.
template <class T>
class TableCache {
 public:
  const std::array<T, 256>& Get(T poly) {
    {
      core::ReaderLock rl(read_);
      if (auto it = tabs_.find(poly); it != tabs_.end()) return *it->second;
    }
    core::MutexLock build(lock_);
    {
      core::ReaderLock rl(read_);
      if (auto it = tabs_.find(poly); it != tabs_.end()) return *it->second;
    }
    auto table = std::make_unique<std::array<T, 256>>(Table<T>(poly));
    core::WriterLock wl(read_);
    return *(tabs_[poly] = std::move(table));
  }

 private:
  core::Mutex lock_;        // held while a table is built
  core::SharedMutex read_;  // guards the map's structure
  // A table, once in the map, is never changed or removed: it is read
  // without the lock.
  std::unordered_map<T, std::unique_ptr<std::array<T, 256>>> tabs_ GUARDED_BY(read_);
};

struct Caches {
  TableCache<uint16_t> crc16;
  TableCache<uint32_t> crc32;
  TableCache<uint64_t> crc64;
};

// Stops the whole script run: the error cannot be caught by the script.
JSValue Abort(JSContext* ctx, const std::string& text) {
  JSValue err = NewErrorValue(ctx, text);
  if (JS_IsException(err)) return err;
  // No "Error: " prefix: the host reports the text as it is.
  JS_DefinePropertyValueStr(ctx, err, "name", JS_NewString(ctx, ""), JS_PROP_WRITABLE | JS_PROP_CONFIGURABLE);
  JS_SetUncatchableError(ctx, err, 1);
  return JS_Throw(ctx, err);  // takes `err`
}

// Checks the data argument; its bytes (none when unreadable) go to `bytes`,
// which holds their storage while the polynomial argument's conversion runs
// script code.
bool DataArg(JSContext* ctx, int argc, JSValueConst* argv, std::optional<BufferBytes>* bytes, JSValue* error) {
  JSValueConst data = argc > 0 ? argv[0] : JS_UNDEFINED;
  if (!IsBuffer(Ref(ctx, data))) {
    *error = Abort(ctx, "data 参数不是有效的 Buffer 对象, " + PlainText(Ref(ctx, data)));
    return false;
  }
  auto b = BufferToBytes(Ref(ctx, data));
  if (b.ok()) bytes->emplace(std::move(*b));
  return true;
}

// The polynomial argument: number conversion, truncated and saturated to 64 bits.
bool PolyArg(JSContext* ctx, int argc, JSValueConst* argv, uint64_t* poly, JSValue* error) {
  JSValueConst p = argc > 1 ? argv[1] : JS_UNDEFINED;
  if (argc < 2 || JS_IsUndefined(p) || JS_IsNull(p) ||
      (JS_IsNumber(p) && std::isnan(JS_VALUE_GET_TAG(p) == JS_TAG_FLOAT64 ? JS_VALUE_GET_FLOAT64(p) : 0))) {
    *error = Abort(ctx, "无效的二项式");
    return false;
  }
  double d = 0;
  if (JS_ToFloat64(ctx, &d, p) != 0) {
    *error = JS_EXCEPTION;
    return false;
  }
  int64_t n = 0;
  if (std::isnan(d)) {
    n = 0;
  } else if (d >= 9223372036854775807.0) {
    n = INT64_MAX;
  } else if (d <= -9223372036854775808.0) {
    n = INT64_MIN;
  } else {
    n = static_cast<int64_t>(d);
  }
  *poly = static_cast<uint64_t>(n);
  return true;
}

enum Kind { k16, k32, k64, kModbus };

JSValue Checksum(JSContext* ctx, JSValueConst, int argc, JSValueConst* argv, int magic, JSValue* data) {
  Caches* caches = Opaque<Caches>::Get(data[0]);
  std::optional<BufferBytes> held;
  JSValue error = JS_UNDEFINED;
  if (!DataArg(ctx, argc, argv, &held, &error)) return error;
  const std::span<const uint8_t> bytes = held ? held->span() : std::span<const uint8_t>();
  if (magic == kModbus) return JS_NewInt32(ctx, Update<uint16_t>(ModbusTable(), 0xFFFF, bytes));
  uint64_t poly = 0;
  if (!PolyArg(ctx, argc, argv, &poly, &error)) return error;
  switch (magic) {
    case k16:
      return JS_NewInt32(ctx, Update<uint16_t>(caches->crc16.Get(static_cast<uint16_t>(poly)), 0xFFFF, bytes));
    case k32: {
      const uint32_t r = Update<uint32_t>(caches->crc32.Get(static_cast<uint32_t>(poly)), 0xFFFFFFFFu, bytes);
      return JS_NewFloat64(ctx, static_cast<double>(r ^ 0xFFFFFFFFu));
    }
    default: {
      const uint64_t r = Update<uint64_t>(caches->crc64.Get(poly), ~uint64_t{0}, bytes);
      return JS_NewFloat64(ctx, static_cast<double>(r ^ ~uint64_t{0}));
    }
  }
}

}  // namespace

uint16_t Crc16(std::span<const uint8_t> d, uint16_t poly) { return Update<uint16_t>(Table(poly), 0xFFFF, d); }
uint32_t Crc32(std::span<const uint8_t> d, uint32_t poly) {
  return Update<uint32_t>(Table(poly), 0xFFFFFFFFu, d) ^ 0xFFFFFFFFu;
}
uint64_t Crc64(std::span<const uint8_t> d, uint64_t poly) {
  return Update<uint64_t>(Table(poly), ~uint64_t{0}, d) ^ ~uint64_t{0};
}
uint16_t CrcModbus(std::span<const uint8_t> d) { return Update<uint16_t>(ModbusTable(), 0xFFFF, d); }

core::Status AttachCrc(JSContext* ctx) {
  Value caches(ctx, Opaque<Caches>::Make(ctx, "CrcCaches"));
  if (JS_IsException(caches.get())) return core::Error("define crc failed");
  Value crc(ctx, JS_NewObject(ctx));
  const std::pair<const char*, int> members[] = {
      {"checksum16", k16}, {"checksum32", k32}, {"checksum64", k64}, {"checksumModbus", kModbus}};
  JSValue data[1] = {caches.get()};  // each function keeps a reference of its own
  for (const auto& [name, kind] : members) {
    JSValue fn = JS_NewCFunctionData(ctx, NativeData<Checksum>, kind == kModbus ? 1 : 2, kind, 1, data);
    // The engine takes `fn` whatever the outcome.
    if (JS_DefinePropertyValueStr(ctx, crc.get(), name, fn, JS_PROP_C_W_E) < 0) {
      return core::Errorf("define crc.{} failed", name);
    }
  }
  const Value global(ctx, JS_GetGlobalObject(ctx));
  if (!global.Set("crc", std::move(crc))) return core::Error("define crc failed");
  return core::Status::Ok();
}

core::Status InstallCrc(Vm& vm) {
  (void)AttachCrc(vm.ctx());  // can only fail when the global cannot be defined
  return core::Status::Ok();
}

}  // namespace scriptenv
