#include "service/script/parse_result.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <set>

#include "core/text.h"
#include "scriptenv/inspect.h"
#include "scriptenv/owned.h"
#include "service/net/log_limit.h"

namespace service {
namespace {

// The pending exception's text (its message, then the script's stack when
// the engine recorded one); clears it.
std::string ExceptionText(JSContext* ctx) {
  const scriptenv::Value e(ctx, JS_GetException(ctx));
  std::string text;
  if (const auto s = scriptenv::CString::Of(ctx, e.get()); s) {
    text = s.str();
  } else {
    scriptenv::ClearException(ctx);
    text = "?";
  }
  if (JS_IsError(ctx, e.get())) {
    const scriptenv::Value stack(ctx, JS_GetPropertyStr(ctx, e.get(), "stack"));
    if (JS_IsString(stack.get())) {
      const auto st = scriptenv::CString::Of(ctx, stack.get());
      if (st && !st.view().empty()) text += "\n" + st.str();
    } else if (JS_IsException(stack.get())) {
      scriptenv::ClearException(ctx);
    }
  }
  return text;
}

// A failure raised by the script while its result is read (a getter or a
// proxy trap that throws, the run's deadline): the conversion fails with it.
core::Status PendingError(JSContext* ctx) { return core::Error(ExceptionText(ctx)); }

const char* Kind(JSContext* ctx, JSValueConst v) {
  if (JS_IsString(v)) return "string";
  if (JS_IsNumber(v)) return "number";
  if (JS_IsBool(v)) return "boolean";
  if (JS_IsArray(ctx, v) > 0) return "array";
  return "object";
}

bool EqualFold(std::string_view a, std::string_view b) { return core::AsciiLower(a) == core::AsciiLower(b); }

// Own enumerable string keys with their atoms (owned by `list`), sorted as
// a map's keys are when encoded.
struct SortedKeys {
  scriptenv::PropertyList list;
  std::vector<std::pair<std::string, JSAtom>> keys;
};

core::Result<SortedKeys> Keys(JSContext* ctx, JSValueConst obj) {
  auto props = scriptenv::PropertyList::Own(ctx, obj, JS_GPN_STRING_MASK | JS_GPN_ENUM_ONLY);
  if (!props) return PendingError(ctx);
  SortedKeys out;
  out.keys.reserve(props->size());
  for (size_t i = 0; i < props->size(); ++i) {
    // Through a string value: a key may hold a NUL.
    const scriptenv::Value name(ctx, JS_AtomToString(ctx, (*props)[i]));
    if (JS_IsException(name.get())) return PendingError(ctx);
    const auto k = scriptenv::CString::Of(ctx, name.get());
    if (!k) return PendingError(ctx);
    out.keys.emplace_back(std::string(k.view()), (*props)[i]);
  }
  std::sort(out.keys.begin(), out.keys.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  out.list = std::move(*props);
  return out;
}

// A script value as a native value, failing where JSON could not encode it,
// where reading it raises a script failure, or where it holds more than
// kMaxResultValues values in all (an array whose length was set to 2^32-1
// must not make the driver allocate until it dies).
class Exporter {
 public:
  explicit Exporter(JSContext* ctx) : ctx_(ctx) {}

  core::Result<entity::AnyValue> Export(JSValueConst v) {
    if (++count_ > kMaxResultValues) return TooLarge();
    if (JS_IsException(v)) return PendingError(ctx_);
    if (JS_IsUndefined(v) || JS_IsNull(v)) return entity::AnyValue();
    if (JS_IsBool(v)) return entity::AnyValue(JS_ToBool(ctx_, v) != 0);
    if (JS_IsNumber(v)) {
      double d = 0;
      JS_ToFloat64(ctx_, &d, v);
      if (!std::isfinite(d))
        return core::Errorf("{} has no JSON number form", std::isnan(d) ? "NaN" : (d > 0 ? "+Inf" : "-Inf"));
      return entity::AnyValue(d);
    }
    if (JS_IsString(v)) return Text(v);
    if (JS_IsFunction(ctx_, v)) return core::Error("a function has no JSON form");
    if (!JS_IsObject(v)) return Text(v);  // symbols, big integers: their text
    void* key = JS_VALUE_GET_PTR(v);
    if (!path_.insert(key).second) return core::Error("a value that contains itself has no JSON form");
    core::Result<entity::AnyValue> out = Object(v);
    path_.erase(key);
    return out;
  }

 private:
  core::Status TooLarge() const { return core::Errorf("数据处理脚本返回结果过大, 超过 {} 个值", kMaxResultValues); }

  core::Result<entity::AnyValue> Text(JSValueConst v) {
    const auto s = scriptenv::CString::Of(ctx_, v);
    if (!s) return PendingError(ctx_);
    return entity::AnyValue(s.str());
  }

  core::Result<entity::AnyValue> Object(JSValueConst v) {
    if (path_.size() > 1000) return core::Error("the parse result nests objects or arrays more than 1000 levels deep");
    const int is_array = JS_IsArray(ctx_, v);
    if (is_array < 0) return PendingError(ctx_);  // a revoked proxy
    if (is_array > 0) {
      scriptenv::Value lenv(ctx_, JS_GetPropertyStr(ctx_, v, "length"));
      if (JS_IsException(lenv.get())) return PendingError(ctx_);
      int64_t len = 0;
      if (JS_ToInt64(ctx_, &len, lenv.get()) < 0) return PendingError(ctx_);
      if (len < 0) len = 0;
      if (static_cast<uint64_t>(len) > kMaxResultValues - count_) return TooLarge();
      entity::List list;
      list.reserve(static_cast<size_t>(len));
      for (int64_t i = 0; i < len; ++i) {
        scriptenv::Value e(ctx_, JS_GetPropertyUint32(ctx_, v, static_cast<uint32_t>(i)));
        auto x = Export(e.get());
        if (!x.ok()) return x.status();
        list.push_back(std::move(*x));
      }
      return entity::AnyValue(std::move(list));
    }
    auto keys = Keys(ctx_, v);
    if (!keys.ok()) return keys.status();
    if (keys->keys.size() > kMaxResultValues - count_) return TooLarge();
    entity::Map map;
    map.reserve(keys->keys.size());
    for (auto& [k, atom] : keys->keys) {
      scriptenv::Value e(ctx_, JS_GetProperty(ctx_, v, atom));
      auto x = Export(e.get());
      if (!x.ok()) return x.status();
      map.emplace_back(std::move(k), std::move(*x));
    }
    return entity::AnyValue(std::move(map));
  }

  JSContext* ctx_;
  std::set<void*> path_;
  size_t count_ = 0;
};

// A script value in its plain printed form (texts as they are, arrays as
// [a b], objects as {k:v} with sorted keys, null and undefined by name),
// cut at kShownText bytes; a member that cannot be read shows as "?".
class ValuePrinter {
 public:
  explicit ValuePrinter(JSContext* ctx) : ctx_(ctx) {}

  std::string Print(JSValueConst v) {
    Add(v, 0);
    if (cut_) out_ += "...";
    return std::move(out_);
  }

 private:
  bool Full() {
    if (out_.size() >= kShownText) cut_ = true;
    return cut_;
  }
  void Put(std::string_view s) {
    if (Full()) return;
    out_.append(s.substr(0, kShownText - out_.size()));
    Full();
  }
  void Text(JSValueConst v) {
    const auto s = scriptenv::CString::Of(ctx_, v);
    if (!s) {
      scriptenv::ClearException(ctx_);
      Put("?");
      return;
    }
    Put(s.view());
  }
  void Add(JSValueConst v, int depth) {
    if (Full()) return;
    if (JS_IsException(v)) {
      scriptenv::ClearException(ctx_);
      Put("?");
      return;
    }
    if (JS_IsUndefined(v)) return Put("undefined");
    if (JS_IsNull(v)) return Put("null");
    if (!JS_IsObject(v) || JS_IsFunction(ctx_, v) || JS_IsError(ctx_, v)) return Text(v);
    if (depth > 8) return Put("...");
    const int is_array = JS_IsArray(ctx_, v);
    if (is_array < 0) {
      scriptenv::ClearException(ctx_);
      return Put("?");
    }
    if (is_array > 0) {
      scriptenv::Value lenv(ctx_, JS_GetPropertyStr(ctx_, v, "length"));
      int64_t len = 0;
      if (JS_IsException(lenv.get()) || JS_ToInt64(ctx_, &len, lenv.get()) < 0) {
        scriptenv::ClearException(ctx_);
      }
      Put("[");
      for (int64_t i = 0; i < len && !Full(); ++i) {
        if (i > 0) Put(" ");
        scriptenv::Value e(ctx_, JS_GetPropertyUint32(ctx_, v, static_cast<uint32_t>(i)));
        Add(e.get(), depth + 1);
      }
      return Put("]");
    }
    auto keys = Keys(ctx_, v);
    if (!keys.ok()) return Put("?");
    Put("{");
    bool first = true;
    for (const auto& [k, atom] : keys->keys) {
      if (Full()) break;
      if (!first) Put(" ");
      first = false;
      Put(k);
      Put(":");
      scriptenv::Value e(ctx_, JS_GetProperty(ctx_, v, atom));
      Add(e.get(), depth + 1);
    }
    Put("}");
  }

  JSContext* ctx_;
  std::string out_;
  bool cut_ = false;
};

core::Status FieldError(const entity::AnyValue& v, const char* field, const char* type) {
  const char* kind = v.get_if<std::string>()    ? "string"
                     : v.get_if<double>()       ? "number"
                     : v.get_if<bool>()         ? "boolean"
                     : v.get_if<entity::List>() ? "array"
                                                : "object";
  std::string k = kind;
  if (const double* d = v.get_if<double>()) k += " " + fmt::format("{}", *d);
  return core::Errorf("ParseResult.{}: expected {}, found {}", field, type, k);
}

}  // namespace

std::string ResultText(JSContext* ctx, JSValueConst v) { return ValuePrinter(ctx).Print(v); }

core::Result<std::vector<ParseResult>> ConvertResult(JSContext* ctx, JSValueConst v) {
  if (JS_IsArray(ctx, v) <= 0) {
    return core::Errorf("expected an array of records, found {}", Kind(ctx, v));
  }
  // The whole value must be encodable before any record is looked at.
  Exporter ex(ctx);
  auto native = ex.Export(v);
  if (!native.ok()) return native.status();
  std::vector<ParseResult> out;
  for (const entity::AnyValue& e : *native->get_if<entity::List>()) {
    ParseResult r;
    if (e.is_null()) {
      out.push_back(std::move(r));
      continue;
    }
    const entity::Map* m = e.get_if<entity::Map>();
    if (m == nullptr) {
      return core::Errorf("a record: expected an object, found {}", e.get_if<std::string>()    ? "string"
                                                                    : e.get_if<entity::List>() ? "array"
                                                                    : e.get_if<bool>()         ? "boolean"
                                                                                               : "number");
    }
    for (const auto& [key, val] : *m) {  // sorted keys; a later spelling wins
      if (EqualFold(key, "ID") || EqualFold(key, "table")) {
        const bool is_id = EqualFold(key, "ID");
        std::string& dst = is_id ? r.ID : r.Table;
        if (val.is_null()) continue;
        const std::string* s = val.get_if<std::string>();
        if (s == nullptr) return FieldError(val, is_id ? "ID" : "table", "a string");
        dst = *s;
      } else if (EqualFold(key, "time")) {
        if (val.is_null()) continue;
        const double* d = val.get_if<double>();
        if (d == nullptr || std::trunc(*d) != *d || *d >= 9223372036854775808.0 || *d < -9223372036854775808.0) {
          return FieldError(val, "time", "a 64-bit integer");
        }
        r.Time = static_cast<int64_t>(*d);
      } else if (EqualFold(key, "values")) {
        if (val.is_null()) {
          r.Values.reset();
          continue;
        }
        const entity::Map* vm = val.get_if<entity::Map>();
        if (vm == nullptr) return FieldError(val, "values", "an object");
        std::map<std::string, entity::AnyValue> values;
        for (const auto& [k, x] : *vm) values[k] = x;
        r.Values = std::move(values);
      }
    }
    out.push_back(std::move(r));
  }
  return out;
}

ParseReturn::ParseReturn(JSContext* ctx, scriptenv::Value v) : ctx_(ctx), v_(std::move(v)) {}

bool ParseReturn::Nothing() const {
  JSValueConst rv = v_.get();
  return JS_IsUndefined(rv) || JS_IsNull(rv) ||
         (JS_VALUE_GET_TAG(rv) == JS_TAG_FLOAT64 && std::isnan(JS_VALUE_GET_FLOAT64(rv)));
}

core::Result<std::vector<ParseResult>> ParseReturn::Records() const { return ConvertResult(ctx_, v_.get()); }

std::string ParseReturn::Shown() const { return ResultText(ctx_, v_.get()); }

std::string ParseReturn::Plain() const { return scriptenv::PlainText(ctx_, v_.get()); }

}  // namespace service
