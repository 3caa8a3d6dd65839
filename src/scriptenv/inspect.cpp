#include "scriptenv/inspect.h"

#include <algorithm>
#include <vector>

namespace scriptenv {
namespace {

std::string ToText(JSContext* ctx, JSValueConst v) {
  size_t len = 0;
  const char* s = JS_ToCStringLen(ctx, &len, v);
  if (s == nullptr) {
    JS_FreeValue(ctx, JS_GetException(ctx));
    return "?";
  }
  std::string out(s, len);
  JS_FreeCString(ctx, s);
  return out;
}

std::string Inspect(JSContext* ctx, JSValueConst v, int depth) {
  if (JS_IsUndefined(v)) return "undefined";
  if (JS_IsNull(v)) return "null";
  if (!JS_IsObject(v) || JS_IsFunction(ctx, v) || JS_IsError(ctx, v)) return ToText(ctx, v);
  if (depth > 8) return "...";  // a value that contains itself
  if (JS_IsArray(ctx, v) > 0) {
    JSValue lenv = JS_GetPropertyStr(ctx, v, "length");
    int64_t len = 0;
    JS_ToInt64(ctx, &len, lenv);
    JS_FreeValue(ctx, lenv);
    std::string out = "[";
    for (int64_t i = 0; i < len && i < 10000; ++i) {
      JSValue e = JS_GetPropertyUint32(ctx, v, static_cast<uint32_t>(i));
      if (JS_IsException(e)) JS_FreeValue(ctx, JS_GetException(ctx));
      if (i > 0) out.push_back(' ');
      out += Inspect(ctx, e, depth + 1);
      JS_FreeValue(ctx, e);
    }
    return out + "]";
  }
  JSPropertyEnum* props = nullptr;
  uint32_t count = 0;
  if (JS_GetOwnPropertyNames(ctx, &props, &count, v, JS_GPN_STRING_MASK | JS_GPN_ENUM_ONLY) < 0) {
    JS_FreeValue(ctx, JS_GetException(ctx));
    return ToText(ctx, v);
  }
  std::vector<std::pair<std::string, std::string>> members;
  for (uint32_t i = 0; i < count; ++i) {
    const char* k = JS_AtomToCString(ctx, props[i].atom);
    JSValue e = JS_GetProperty(ctx, v, props[i].atom);
    if (JS_IsException(e)) JS_FreeValue(ctx, JS_GetException(ctx));  // a throwing getter prints as undefined
    members.emplace_back(k ? k : "?", Inspect(ctx, e, depth + 1));
    JS_FreeValue(ctx, e);
    JS_FreeCString(ctx, k);
  }
  for (uint32_t i = 0; i < count; ++i) JS_FreeAtom(ctx, props[i].atom);
  js_free(ctx, props);
  std::sort(members.begin(), members.end());
  std::string out = "{";
  for (size_t i = 0; i < members.size(); ++i) {
    if (i > 0) out.push_back(' ');
    out += members[i].first + ":" + members[i].second;
  }
  return out + "}";
}

}  // namespace

std::string PlainText(JSContext* ctx, JSValueConst v) { return Inspect(ctx, v, 0); }

}  // namespace scriptenv
