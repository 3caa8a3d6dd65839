#include "scriptenv/value.h"

#include <algorithm>

#include "scriptenv/runtime.h"

namespace scriptenv {

std::optional<int64_t> Ref::Length() const {
  const Value len = Get("length");
  if (len.IsException()) return std::nullopt;
  return len.ToInt64();
}

std::optional<Members> Ref::OwnMembers() const {
  auto keys = PropertyList::Own(ctx_, v_, JS_GPN_STRING_MASK | JS_GPN_ENUM_ONLY);
  if (!keys) return std::nullopt;
  Members out;
  out.entries_.reserve(keys->size());
  for (size_t i = 0; i < keys->size(); ++i) {
    // Through a string value: a key may hold a NUL.
    const Value name(ctx_, JS_AtomToString(ctx_, (*keys)[i]));
    if (name.IsException()) return std::nullopt;
    auto text = name.ToText();
    if (!text) return std::nullopt;
    out.entries_.emplace_back(std::move(*text), (*keys)[i]);
  }
  out.keys_ = std::move(*keys);
  return out;
}

std::optional<std::string> Ref::ToJson() const {
  const Value j(ctx_, JS_JSONStringify(ctx_, v_, JS_UNDEFINED, JS_UNDEFINED));
  if (j.IsException()) return std::nullopt;
  if (j.IsUndefined()) return "undefined";
  return j.ToText();
}

void Members::SortByName() {
  std::sort(entries_.begin(), entries_.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
}

Value Ref::Call(std::span<const Ref> args) const {
  // The engine takes a mutable array it does not change.
  constexpr size_t kOnStack = 8;
  JSValueConst small[kOnStack];
  std::vector<JSValueConst> large;
  JSValueConst* argv = small;
  if (args.size() > kOnStack) {
    large.resize(args.size());
    argv = large.data();
  }
  for (size_t i = 0; i < args.size(); ++i) argv[i] = args[i].get();
  return Value(ctx_, JS_Call(ctx_, v_, JS_UNDEFINED, static_cast<int>(args.size()), argv));
}

core::Result<Value> Realm::ParseJson(std::string_view text, const char* name) const {
  // The engine wants a terminating NUL after the text.
  const std::string src(text);
  Value v(ctx_, JS_ParseJSON(ctx_, src.c_str(), src.size(), name));
  if (v.IsException()) return core::Error(TakeException());
  return v;
}

Value Realm::Throw(std::string_view message) const {
  JSValue e = NewErrorValue(ctx_, message);
  if (JS_IsException(e)) return Exception();
  return Value(ctx_, JS_Throw(ctx_, e));  // the engine keeps `e` as the pending exception
}

namespace {
std::string StopErrorText(std::string_view why) { return "InternalError: " + std::string(why); }
}  // namespace

std::string Realm::TakeException() const {
  const Value e = TakeExceptionValue();
  std::string text = e.TextOr("[object]");
  // The engine's own error when the interrupt handler stopped the run, or a
  // blocking native's early return: shown as the reason of the stop.
  const Runtime* rt = Runtime::From(JS_GetRuntime(ctx_));
  if (rt != nullptr && rt->TimedOut() &&
      (text == "InternalError: interrupted" || text == StopErrorText(kRunTimeoutText) ||
       text == StopErrorText(kRunInterruptedText))) {
    return std::string(rt->StopText());
  }
  return text;
}

std::string Realm::TakeExceptionWithStack() const {
  const Value e = TakeExceptionValue();
  std::string text = e.TextOr("?");
  if (e.IsError()) {
    const Value stack = e.Get("stack");
    if (stack.IsString()) {
      const auto st = stack.ToText();
      if (st && !st->empty()) text += "\n" + *st;
    }
  }
  // Whatever reading the exception raised is not the script's failure.
  ClearException();
  return text;
}

}  // namespace scriptenv
