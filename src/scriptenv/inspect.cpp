/*
 * Builds the text by walking the value recursively: arrays and plain objects recurse into their
 * members, while other values go through the engine's string conversion. An exception raised on
 * the way is cleared and some text takes its place, so the walk carries on.
 */
#include "scriptenv/inspect.h"

#include <algorithm>
#include <vector>

namespace scriptenv {
namespace {

std::string ToText(JSContext* ctx, JSValueConst v) { return TextOr(ctx, v, "?"); }

std::string Inspect(JSContext* ctx, JSValueConst v, int depth) {
  if (JS_IsUndefined(v)) return "undefined";
  if (JS_IsNull(v)) return "null";
  if (!JS_IsObject(v) || JS_IsFunction(ctx, v) || JS_IsError(ctx, v)) return ToText(ctx, v);
  // PlainText starts at depth 0, so containers at depths 0 to 8 are expanded and one at depth 9
  // prints as dots. Primitives have already returned above.
  if (depth > 8) return "...";  // a value that contains itself
  if (JS_IsArray(ctx, v) > 0) {
    int64_t len = 0;
    {
      const Value lenv(ctx, JS_GetPropertyStr(ctx, v, "length"));
      if (JS_ToInt64(ctx, &len, lenv.get()) != 0) ClearException(ctx);  // a throwing `length` reads as 0
    }
    std::string out = "[";
    // Elements past the first 10000 are dropped without a mark; the cap also keeps the index
    // within uint32_t.
    for (int64_t i = 0; i < len && i < 10000; ++i) {
      const Value e(ctx, JS_GetPropertyUint32(ctx, v, static_cast<uint32_t>(i)));
      if (JS_IsException(e.get())) ClearException(ctx);
      if (i > 0) out.push_back(' ');
      out += Inspect(ctx, e.get(), depth + 1);
    }
    return out + "]";
  }
  const auto props = PropertyList::Own(ctx, v, JS_GPN_STRING_MASK | JS_GPN_ENUM_ONLY);
  if (!props) {
    ClearException(ctx);
    return ToText(ctx, v);
  }
  std::vector<std::pair<std::string, std::string>> members;
  for (size_t i = 0; i < props->size(); ++i) {
    const CString k = CString::OfAtom(ctx, (*props)[i]);
    if (!k) ClearException(ctx);
    const Value e(ctx, JS_GetProperty(ctx, v, (*props)[i]));
    if (JS_IsException(e.get())) ClearException(ctx);  // a throwing getter prints as undefined
    members.emplace_back(k ? k.c_str() : "?", Inspect(ctx, e.get(), depth + 1));
  }
  // Keys compare byte by byte, so 10 comes before 9.
  std::sort(members.begin(), members.end());
  std::string out = "{";
  for (size_t i = 0; i < members.size(); ++i) {
    if (i > 0) out.push_back(' ');
    out += members[i].first + ":" + members[i].second;
  }
  return out + "}";
}

}  // namespace

std::string PlainText(Ref v) { return Inspect(v.context(), v.get(), 0); }

}  // namespace scriptenv
