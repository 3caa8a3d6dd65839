// Owners for what the engine hands out besides values (see value.h):
// C strings, atoms and own-property lists, each released exactly once; and
// the few conversions every native needs (a value's text, an Error object
// with a message, dropping a pending exception).
//
// Thread-safety: an owner belongs to the engine context it came from and is
// used by the thread that uses that context (see runtime.h). Moved-from owners are
// empty and may be destroyed or assigned to.
#pragma once

#include <quickjs.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace scriptenv {

// A NUL-terminated text made by the engine (JS_ToCStringLen,
// JS_AtomToCString), freed with JS_FreeCString. Empty (no text) when the
// conversion failed.
class CString {
 public:
  CString() = default;
  // Takes `s` (may be nullptr); `len` is its length without the NUL.
  CString(JSContext* ctx, const char* s, size_t len) : ctx_(ctx), s_(s), len_(s != nullptr ? len : 0) {}
  // The string conversion of `v`; empty, with the exception pending, when it fails.
  static CString Of(JSContext* ctx, JSValueConst v);
  // The text of an atom; empty, with the exception pending, when it fails.
  static CString OfAtom(JSContext* ctx, JSAtom atom);
  ~CString() { reset(); }
  CString(CString&& o) noexcept : ctx_(o.ctx_), s_(o.s_), len_(o.len_) {
    o.s_ = nullptr;
    o.len_ = 0;
  }
  CString& operator=(CString&& o) noexcept;
  CString(const CString&) = delete;
  CString& operator=(const CString&) = delete;

  explicit operator bool() const { return s_ != nullptr; }
  // The text; nullptr when empty.
  const char* c_str() const { return s_; }
  size_t size() const { return len_; }
  std::string_view view() const { return s_ != nullptr ? std::string_view(s_, len_) : std::string_view(); }
  std::string str() const { return std::string(view()); }
  void reset();

 private:
  JSContext* ctx_ = nullptr;
  const char* s_ = nullptr;
  size_t len_ = 0;
};

// An atom of one engine context, freed with JS_FreeAtom.
class Atom {
 public:
  Atom() = default;
  // Takes `atom` (JS_ATOM_NULL: empty).
  Atom(JSContext* ctx, JSAtom atom) : ctx_(ctx), atom_(atom) {}
  // The atom of a name (any bytes); empty, with the exception pending, when it cannot be made.
  static Atom New(JSContext* ctx, std::string_view name) {
    return Atom(ctx, JS_NewAtomLen(ctx, name.data(), name.size()));
  }
  // The property key a value stands for; empty, with the exception pending, on failure.
  static Atom FromValue(JSContext* ctx, JSValueConst v) { return Atom(ctx, JS_ValueToAtom(ctx, v)); }
  ~Atom() { reset(); }
  Atom(Atom&& o) noexcept : ctx_(o.ctx_), atom_(o.atom_) { o.atom_ = JS_ATOM_NULL; }
  Atom& operator=(Atom&& o) noexcept;
  Atom(const Atom&) = delete;
  Atom& operator=(const Atom&) = delete;

  explicit operator bool() const { return atom_ != JS_ATOM_NULL; }
  JSAtom get() const { return atom_; }
  // Gives up ownership.
  JSAtom release() {
    const JSAtom a = atom_;
    atom_ = JS_ATOM_NULL;
    return a;
  }
  void reset();

 private:
  JSContext* ctx_ = nullptr;
  JSAtom atom_ = JS_ATOM_NULL;
};

// The own property keys of an object as JS_GetOwnPropertyNames lists them:
// the array and every atom in it are freed together.
class PropertyList {
 public:
  PropertyList() = default;
  // The keys of `obj` selected by `flags` (JS_GPN_*); nullopt, with the
  // exception pending, when they cannot be listed (a proxy trap threw, say).
  static std::optional<PropertyList> Own(JSContext* ctx, JSValueConst obj, int flags);
  ~PropertyList() { reset(); }
  PropertyList(PropertyList&& o) noexcept : ctx_(o.ctx_), tab_(o.tab_), count_(o.count_) {
    o.tab_ = nullptr;
    o.count_ = 0;
  }
  PropertyList& operator=(PropertyList&& o) noexcept;
  PropertyList(const PropertyList&) = delete;
  PropertyList& operator=(const PropertyList&) = delete;

  size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  // The atom of key `i` (owned by the list).
  JSAtom operator[](size_t i) const { return tab_[i].atom; }
  std::span<const JSPropertyEnum> entries() const { return {tab_, count_}; }
  void reset();

 private:
  PropertyList(JSContext* ctx, JSPropertyEnum* tab, uint32_t count) : ctx_(ctx), tab_(tab), count_(count) {}

  JSContext* ctx_ = nullptr;
  JSPropertyEnum* tab_ = nullptr;
  size_t count_ = 0;
};

// Memory the engine allocated for the caller (JS_WriteObject's bytes, say),
// freed with js_free: EngineMemory<uint8_t> p(buf, EngineFree{ctx}).
struct EngineFree {
  JSContext* ctx;
  void operator()(void* p) const { js_free(ctx, p); }
};
template <class T>
using EngineMemory = std::unique_ptr<T, EngineFree>;

// Frees the pending exception of `ctx`, if any.
void ClearException(JSContext* ctx);

// The string conversion of `v` as the script sees it (embedded NULs kept);
// nullopt, with the exception pending, when it fails (a throwing toString, a
// symbol, the run's stop).
std::optional<std::string> TryText(JSContext* ctx, JSValueConst v);
// The same, with `fallback` when the conversion fails (its exception cleared).
std::string TextOr(JSContext* ctx, JSValueConst v, std::string_view fallback);

// A new Error object whose `message` is `text` (writable, configurable, not
// enumerable, as the engine's own errors have it); JS_EXCEPTION when the
// engine is out of memory.
JSValue NewErrorValue(JSContext* ctx, std::string_view text);

}  // namespace scriptenv
