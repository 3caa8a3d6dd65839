// Script values as C++ sees them: the one way code outside this folder reads,
// makes and hands on engine values.
//
//   Ref     a borrowed value (valid while its owner keeps it): what it is,
//           conversions to numbers and texts, members by name, index or
//           listed key, calls;
//   Value   an owned value, freed exactly once; a Value is also a Ref;
//   Realm   the engine instance values are made in: numbers, texts,
//           objects, Errors, JSON, the global object, the pending exception.
//
// Ownership moves only by type: a call that takes a value takes a Value by
// value (moved in), one that only looks takes a Ref.
//
// Failures. A step that runs script code (a getter, a proxy trap, a
// conversion calling toString, the run's stop) may throw. Such steps return
// a Value that IsException(), or nullopt, and leave the engine's exception
// pending: the caller takes it (Realm::TakeException) or drops it
// (Realm::ClearException) before it runs script code again. Steps that
// cannot throw say so.
//
// Thread-safety: values belong to the engine instance they were made in and
// are used by the thread using that instance (see runtime.h).
#pragma once

#include <quickjs.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/status.h"
#include "scriptenv/owned.h"

namespace scriptenv {

class Members;
class Realm;
class Value;

class Ref {
 public:
  Ref() = default;
  Ref(JSContext* ctx, JSValueConst v) : ctx_(ctx), v_(v) {}

  // The engine's own handles, for code of this folder and the context store.
  JSContext* context() const { return ctx_; }
  JSValueConst get() const { return v_; }
  // The instance the value belongs to.
  Realm realm() const;

  // ---- what it is (none of these throws, but IsArray) ----
  bool IsUndefined() const { return JS_IsUndefined(v_); }
  bool IsNull() const { return JS_IsNull(v_); }
  bool IsBool() const { return JS_IsBool(v_); }
  bool IsNumber() const { return JS_IsNumber(v_); }
  bool IsString() const { return JS_IsString(v_); }
  bool IsObject() const { return JS_IsObject(v_); }
  bool IsException() const { return JS_IsException(v_); }
  bool IsFunction() const { return JS_IsFunction(ctx_, v_) != 0; }
  bool IsError() const { return JS_IsError(ctx_, v_) != 0; }
  // A floating-point NaN.
  bool IsNaN() const { return JS_VALUE_GET_TAG(v_) == JS_TAG_FLOAT64 && std::isnan(JS_VALUE_GET_FLOAT64(v_)); }
  // An array (a proxy of one included); nullopt when asking throws (a revoked proxy).
  std::optional<bool> IsArray() const {
    const int r = JS_IsArray(ctx_, v_);
    if (r < 0) return std::nullopt;
    return r > 0;
  }
  // What tells two objects apart (equal for the same object); for cycle checks.
  const void* Identity() const { return JS_VALUE_GET_PTR(v_); }

  // ---- reading without conversion (never throws) ----
  // The value of a boolean.
  bool Bool() const { return JS_VALUE_GET_BOOL(v_) != 0; }
  // The value of a number, integers and floats alike.
  double Number() const { return JS_VALUE_GET_TAG(v_) == JS_TAG_INT ? JS_VALUE_GET_INT(v_) : JS_VALUE_GET_FLOAT64(v_); }

  // ---- conversions as the script language makes them ----
  std::optional<double> ToNumber() const {
    double d = 0;
    if (JS_ToFloat64(ctx_, &d, v_) != 0) return std::nullopt;
    return d;
  }
  // Number conversion, cut toward zero and wrapped to 64 bits; NaN and the
  // infinities are 0.
  std::optional<int64_t> ToInt64() const {
    int64_t n = 0;
    if (JS_ToInt64(ctx_, &n, v_) != 0) return std::nullopt;
    return n;
  }
  // The string conversion (embedded NULs kept).
  std::optional<std::string> ToText() const { return TryText(ctx_, v_); }
  // The same with `fallback` when the conversion throws (the exception dropped).
  std::string TextOr(std::string_view fallback) const { return scriptenv::TextOr(ctx_, v_, fallback); }
  // The JSON text (JSON.stringify), "undefined" for a value JSON cannot show
  // (undefined, a function); nullopt when the conversion throws (a value that
  // contains itself, a throwing toJSON).
  std::optional<std::string> ToJson() const;

  // ---- members ----
  Value Get(const char* name) const;
  Value Get(const Atom& key) const;
  // Member `i` of a listing of this object's members.
  Value Get(const Members& members, size_t i) const;
  // Element `index` of an array or array-like.
  Value At(uint32_t index) const;
  // The member `length` as ToInt64 reads it.
  std::optional<int64_t> Length() const;
  // Sets a member (takes `v`); false, with the exception pending, when
  // setting throws (a setter, out of memory).
  bool Set(const char* name, Value v) const;
  bool Set(const Atom& key, Value v) const;
  // The own enumerable members with text keys, in the engine's order.
  std::optional<Members> OwnMembers() const;

  // ---- calls ----
  // This function called with `this` undefined.
  Value Call(std::span<const Ref> args) const;

  // A new owned reference to the same value (never throws).
  Value Own() const;

 protected:
  JSContext* ctx_ = nullptr;
  JSValue v_ = JS_UNDEFINED;
};

class Value : public Ref {
 public:
  Value() = default;
  // Takes `v`, a value of `ctx` (the exception marker JS_EXCEPTION included).
  Value(JSContext* ctx, JSValue v) : Ref(ctx, v) {}
  ~Value() { reset(); }
  Value(Value&& o) noexcept : Ref(o) { o.v_ = JS_UNDEFINED; }
  Value& operator=(Value&& o) noexcept {
    if (this != &o) {
      reset();
      ctx_ = o.ctx_;
      v_ = o.v_;
      o.v_ = JS_UNDEFINED;
    }
    return *this;
  }
  Value(const Value&) = delete;
  Value& operator=(const Value&) = delete;

  // Gives up ownership.
  JSValue release() {
    const JSValue v = v_;
    v_ = JS_UNDEFINED;
    return v;
  }
  void reset() {
    if (ctx_ != nullptr) JS_FreeValue(ctx_, v_);
    v_ = JS_UNDEFINED;
  }
};

// The own enumerable text-keyed members of one object: each member's name as
// text (NULs kept) and the key to read it with (Ref::Get(members, i)).
class Members {
 public:
  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  const std::string& Name(size_t i) const { return entries_[i].first; }
  // The name of member `i`, moved out (the listing keeps an empty one).
  std::string TakeName(size_t i) { return std::move(entries_[i].first); }
  JSAtom Key(size_t i) const { return entries_[i].second; }
  // Orders the members by name, byte by byte.
  void SortByName();

 private:
  friend class Ref;
  PropertyList keys_;  // owns the keys
  std::vector<std::pair<std::string, JSAtom>> entries_;
};

class Realm {
 public:
  explicit Realm(JSContext* ctx) : ctx_(ctx) {}
  JSContext* get() const { return ctx_; }

  // ---- values made from native ones (none throws; out of memory gives the
  // exception marker) ----
  Value Undefined() const { return Value(ctx_, JS_UNDEFINED); }
  Value NewBool(bool b) const { return Value(ctx_, JS_NewBool(ctx_, b)); }
  Value NewNumber(double d) const { return Value(ctx_, JS_NewFloat64(ctx_, d)); }
  Value NewInt(int64_t n) const { return Value(ctx_, JS_NewInt64(ctx_, n)); }
  Value NewString(std::string_view s) const { return Value(ctx_, JS_NewStringLen(ctx_, s.data(), s.size())); }
  Value NewObject() const { return Value(ctx_, JS_NewObject(ctx_)); }
  Value NewArray() const { return Value(ctx_, JS_NewArray(ctx_)); }
  // An Error object whose message is `message`, not thrown.
  Value NewError(std::string_view message) const { return Value(ctx_, NewErrorValue(ctx_, message)); }
  // The atom of a member name.
  Atom NewAtom(std::string_view name) const { return Atom::New(ctx_, name); }
  // A value read from JSON text (`name` names the text in errors); the
  // engine's text of the syntax error on failure.
  core::Result<Value> ParseJson(std::string_view text, const char* name) const;
  Value Global() const { return Value(ctx_, JS_GetGlobalObject(ctx_)); }

  // ---- exceptions ----
  // Throws an Error whose message is `message`; returns the exception marker
  // (what a native function returns to let the exception go).
  Value Throw(std::string_view message) const;
  // The exception marker, for an exception already pending.
  Value Exception() const { return Value(ctx_, JS_EXCEPTION); }
  // The pending exception's text (clears it), e.g. "TypeError: x is not a
  // function"; kRunTimeoutText or kRunInterruptedText when the runtime
  // stopped the run.
  std::string TakeException() const;
  // The pending exception's text and, for an Error that has one, the
  // script's stack on the following lines; clears it and whatever reading it
  // raised.
  std::string TakeExceptionWithStack() const;
  // The pending exception itself (clears it).
  Value TakeExceptionValue() const { return Value(ctx_, JS_GetException(ctx_)); }
  void ClearException() const { scriptenv::ClearException(ctx_); }

 private:
  JSContext* ctx_;
};

inline Realm Ref::realm() const { return Realm(ctx_); }

inline Value Ref::Get(const char* name) const { return Value(ctx_, JS_GetPropertyStr(ctx_, v_, name)); }
inline Value Ref::Get(const Atom& key) const { return Value(ctx_, JS_GetProperty(ctx_, v_, key.get())); }
inline Value Ref::Get(const Members& members, size_t i) const {
  return Value(ctx_, JS_GetProperty(ctx_, v_, members.Key(i)));
}
inline Value Ref::At(uint32_t index) const { return Value(ctx_, JS_GetPropertyUint32(ctx_, v_, index)); }
inline bool Ref::Set(const char* name, Value v) const { return JS_SetPropertyStr(ctx_, v_, name, v.release()) >= 0; }
inline bool Ref::Set(const Atom& key, Value v) const { return JS_SetProperty(ctx_, v_, key.get(), v.release()) >= 0; }
inline Value Ref::Own() const { return Value(ctx_, JS_DupValue(ctx_, v_)); }

}  // namespace scriptenv
