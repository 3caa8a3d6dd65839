#include "scriptenv/libraries.h"

#include <array>

#include "scriptenv/native.h"
#include "scriptenv/opaque.h"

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

constexpr size_t kLibraryCount = 8;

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

// What the accessors of one instance share: the library running right now,
// or -1. The object holding it also holds the instance's loaded libraries, as
// its members by library index (script values, so the collector sees them;
// the object has no prototype and scripts never see it).
struct Loading {
  int index = -1;
};

// An accessor's magic number: the library's index and which of its names.
int Magic(size_t lib, size_t name) { return static_cast<int>(lib * 2 + name); }
size_t LibraryOf(int magic) { return static_cast<size_t>(magic) / 2; }
const char* NameOf(int magic) { return kLibraries[LibraryOf(magic)].names[static_cast<size_t>(magic) % 2]; }

// The value of library `index` in this instance, running it on first use; an
// exception on failure.
JSValue Load(JSContext* ctx, JSValueConst holder, Loading& loading, size_t index) {
  const auto slot = static_cast<uint32_t>(index);
  {
    Value cached(ctx, JS_GetPropertyUint32(ctx, holder, slot));
    if (!cached.IsUndefined()) return cached.release();
  }
  const UdpScriptBundle& b = kUdpScriptBundles[index];
  JSValue fn = JS_ReadObject(ctx, b.data, b.size, JS_READ_OBJ_BYTECODE);
  if (JS_IsException(fn)) return fn;
  // The bundle is one expression: its completion value is the library.
  const int outer = loading.index;
  loading.index = static_cast<int>(index);
  Value value(ctx, JS_EvalFunction(ctx, fn));  // the engine takes the function
  loading.index = outer;
  if (value.IsException()) return JS_EXCEPTION;
  if (index == kBuffer) {  // the bundle's module object: the global is its class
    value = value.Get("Buffer");
    if (value.IsException()) return JS_EXCEPTION;
  }
  if (JS_SetPropertyUint32(ctx, holder, slot, JS_DupValue(ctx, value.get())) < 0) return JS_EXCEPTION;
  return value.release();
}

// Defines `name` on the global object as a plain data property (takes `value`).
void DefineData(JSContext* ctx, const char* name, JSValue value) {
  const Value global(ctx, JS_GetGlobalObject(ctx));
  // The engine takes `value` whatever the outcome.
  JS_DefinePropertyValueStr(ctx, global.get(), name, value,
                            JS_PROP_CONFIGURABLE | JS_PROP_WRITABLE | JS_PROP_ENUMERABLE);
}

// Getter of a lazy library global: runs the library, then becomes data.
JSValue LazyGet(JSContext* ctx, JSValueConst, int, JSValueConst*, int magic, JSValue* data) {
  // A value kept elsewhere (the context store) may outlive its instance.
  if (Vm::From(ctx) == nullptr) return JS_ThrowReferenceError(ctx, "脚本实例已关闭, 无法加载库");
  Loading& loading = *Opaque<Loading>::Get(data[0]);
  const size_t lib = LibraryOf(magic);
  // While a library runs, it sees the libraries before it in the table as
  // loaded and itself and those after it as not yet defined, as with eager
  // loading (lodash looks at the global "_" while it sets up).
  if (loading.index >= 0 && lib >= static_cast<size_t>(loading.index)) return JS_UNDEFINED;
  JSValue v = Load(ctx, data[0], loading, lib);
  if (JS_IsException(v)) return v;
  DefineData(ctx, NameOf(magic), JS_DupValue(ctx, v));
  return v;
}

// Setter: an assignment replaces the accessor with the assigned value.
JSValue LazySet(JSContext* ctx, JSValueConst, int argc, JSValueConst* argv, int magic, JSValue*) {
  DefineData(ctx, NameOf(magic), JS_DupValue(ctx, argc > 0 ? argv[0] : JS_UNDEFINED));
  return JS_UNDEFINED;
}

void DefineLazy(JSContext* ctx, JSValueConst global, int magic, JSValueConst holder) {
  JSValue data[1] = {holder};  // the functions keep references of their own
  JSValue get = JS_NewCFunctionData(ctx, NativeData<LazyGet>, 0, magic, 1, data);
  JSValue set = JS_NewCFunctionData(ctx, NativeData<LazySet>, 1, magic, 1, data);
  const Atom atom = Atom::New(ctx, NameOf(magic));
  // The engine takes both functions whatever the outcome.
  JS_DefinePropertyGetSet(ctx, global, atom.get(), get, set, JS_PROP_CONFIGURABLE | JS_PROP_ENUMERABLE);
}

}  // namespace

core::Status InstallLibraries(Vm& vm) {
  JSContext* ctx = vm.ctx();
  const Value global(ctx, JS_GetGlobalObject(ctx));
  const Value holder(ctx, Opaque<Loading>::New(ctx, "LibraryLoading", Loading{}));
  if (holder.IsException() || JS_SetPrototype(ctx, holder.get(), JS_NULL) < 0) {
    ClearException(ctx);
    return core::Error("cannot create a script instance");
  }
  // Every library runs on first access to one of its globals.
  for (size_t i = 0; i < kLibraryCount; ++i) {
    for (size_t n = 0; n < kLibraries[i].names.size(); ++n) {
      if (kLibraries[i].names[n] != nullptr) DefineLazy(ctx, global.get(), Magic(i, n), holder.get());
    }
  }
  return core::Status::Ok();
}

}  // namespace scriptenv
