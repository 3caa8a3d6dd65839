/*
 * Releases and transfers what the engine hands out, and builds the text conversions on those
 * owners. Each reset leaves its owner empty, so a second call does nothing; move assignment resets
 * the target, takes over the fields and empties the source, so one owner is left to free them. A
 * failed conversion leaves its exception pending except in TextOr, which clears it.
 */
#include "scriptenv/owned.h"

namespace scriptenv {

// ---- CString ----

CString CString::Of(JSContext* ctx, JSValueConst v) {
  size_t len = 0;
  const char* s = JS_ToCStringLen(ctx, &len, v);
  return CString(ctx, s, len);
}

CString CString::OfAtom(JSContext* ctx, JSAtom atom) {
  const char* s = JS_AtomToCString(ctx, atom);
  // The engine gives no length here, so the text counts up to its first NUL.
  return CString(ctx, s, s != nullptr ? std::char_traits<char>::length(s) : 0);
}

CString& CString::operator=(CString&& o) noexcept {
  // Without this check a self-move would free the text and end up empty.
  if (this != &o) {
    reset();
    ctx_ = o.ctx_;
    s_ = o.s_;
    len_ = o.len_;
    o.s_ = nullptr;
    o.len_ = 0;
  }
  return *this;
}

void CString::reset() {
  if (s_ != nullptr) JS_FreeCString(ctx_, s_);
  s_ = nullptr;
  len_ = 0;
}

// ---- Atom ----

Atom& Atom::operator=(Atom&& o) noexcept {
  if (this != &o) {
    reset();
    ctx_ = o.ctx_;
    atom_ = o.atom_;
    o.atom_ = JS_ATOM_NULL;
  }
  return *this;
}

void Atom::reset() {
  if (atom_ != JS_ATOM_NULL) JS_FreeAtom(ctx_, atom_);
  atom_ = JS_ATOM_NULL;
}

// ---- PropertyList ----

std::optional<PropertyList> PropertyList::Own(JSContext* ctx, JSValueConst obj, int flags) {
  JSPropertyEnum* tab = nullptr;
  uint32_t count = 0;
  if (JS_GetOwnPropertyNames(ctx, &tab, &count, obj, flags) < 0) return std::nullopt;
  return PropertyList(ctx, tab, count);
}

PropertyList& PropertyList::operator=(PropertyList&& o) noexcept {
  if (this != &o) {
    reset();
    ctx_ = o.ctx_;
    tab_ = o.tab_;
    count_ = o.count_;
    o.tab_ = nullptr;
    o.count_ = 0;
  }
  return *this;
}

void PropertyList::reset() {
  if (tab_ != nullptr) {
    // Each listed atom carries its own reference, so freeing the array alone would leak them.
    for (size_t i = 0; i < count_; ++i) JS_FreeAtom(ctx_, tab_[i].atom);
    js_free(ctx_, tab_);
  }
  tab_ = nullptr;
  count_ = 0;
}

// ---- conversions ----

void ClearException(JSContext* ctx) { JS_FreeValue(ctx, JS_GetException(ctx)); }

std::optional<std::string> TryText(JSContext* ctx, JSValueConst v) {
  const CString s = CString::Of(ctx, v);
  if (!s) return std::nullopt;
  // Copies the text out before the engine's buffer is freed on return.
  return s.str();
}

std::string TextOr(JSContext* ctx, JSValueConst v, std::string_view fallback) {
  if (auto s = TryText(ctx, v)) return std::move(*s);
  ClearException(ctx);
  return std::string(fallback);
}

JSValue NewErrorValue(JSContext* ctx, std::string_view text) {
  JSValue e = JS_NewError(ctx);
  if (JS_IsException(e)) return JS_EXCEPTION;
  // The engine takes the message value whether or not the definition succeeds.
  if (JS_DefinePropertyValueStr(ctx, e, "message", JS_NewStringLen(ctx, text.data(), text.size()),
                                JS_PROP_WRITABLE | JS_PROP_CONFIGURABLE) < 0) {
    // Only the unfinished error object is freed; the exception from the failed definition stays
    // pending.
    JS_FreeValue(ctx, e);
    return JS_EXCEPTION;
  }
  return e;
}

}  // namespace scriptenv
