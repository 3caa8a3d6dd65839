/*
 * Runs a parse script on one datagram and turns its answer into points for known devices.
 * Parser::parse borrows an engine from ParseVmPool, calls the script under a deadline and hands
 * the result to ConvertResult. That copies the whole script value into native values through
 * Exporter before it reads any record, so later steps run no script code except when a value is
 * printed for a log line. Each record is then matched to one device and its values to that
 * device's tags. Bad records are logged through limiter_ and skipped; the call fails when none is
 * left.
 */
#include "sdk/metrics/metrics.h"
#include "service/parse.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <set>

#include "core/text.h"
#include "scriptenv/inspect.h"
#include "service/log_limit.h"

namespace service {
namespace {

// The pending exception's text (its message, then the script's stack when
// the engine recorded one); clears it.
std::string ExceptionText(JSContext* ctx) {
  // Takes the exception out of the context and makes this function its owner, so it is freed at
  // the end.
  JSValue e = JS_GetException(ctx);
  std::string text;
  size_t len = 0;
  if (const char* s = JS_ToCStringLen(ctx, &len, e)) {
    text.assign(s, len);
    JS_FreeCString(ctx, s);
  } else {
    // Turning the exception into text can run script code that throws again. That second exception
    // is dropped, or it would stay pending and surface in an unrelated call.
    JS_FreeValue(ctx, JS_GetException(ctx));
    text = "?";
  }
  if (JS_IsError(ctx, e)) {
    JSValue stack = JS_GetPropertyStr(ctx, e, "stack");
    if (JS_IsString(stack)) {
      const char* st = JS_ToCString(ctx, stack);
      if (st != nullptr && *st != '\0') text += "\n" + std::string(st);
      JS_FreeCString(ctx, st);
    } else if (JS_IsException(stack)) {
      // A stack getter that throws leaves a new exception pending; it is cleared and the message
      // is kept without a stack.
      JS_FreeValue(ctx, JS_GetException(ctx));
    }
    JS_FreeValue(ctx, stack);
  }
  JS_FreeValue(ctx, e);
  return text;
}

// A failure raised by the script while its result is read (a getter or a
// proxy trap that throws, the run's deadline): the conversion fails with it.
core::Status PendingError(JSContext* ctx) { return core::Error(ExceptionText(ctx)); }

// Used for error texts. Null, undefined and functions match none of the tests and are called
// "object".
const char* Kind(JSContext* ctx, JSValueConst v) {
  if (JS_IsString(v)) return "string";
  if (JS_IsNumber(v)) return "number";
  if (JS_IsBool(v)) return "boolean";
  if (JS_IsArray(ctx, v) > 0) return "array";
  return "object";
}

bool EqualFold(std::string_view a, std::string_view b) { return core::AsciiLower(a) == core::AsciiLower(b); }

// Own enumerable string keys, sorted as a map's keys are when encoded.
core::Result<std::vector<std::string>> Keys(JSContext* ctx, JSValueConst obj) {
  // The engine hands over both the array and a reference on each atom, so both must be released on
  // every path out.
  JSPropertyEnum* props = nullptr;
  uint32_t n = 0;
  if (JS_GetOwnPropertyNames(ctx, &props, &n, obj, JS_GPN_STRING_MASK | JS_GPN_ENUM_ONLY) < 0) {
    return PendingError(ctx);
  }
  std::vector<std::string> keys;
  bool failed = false;
  // Growing the vector can throw, and the atoms and the array have no owner that would free them;
  // the handler does it before passing the exception on.
  try {
    keys.reserve(n);
    for (uint32_t i = 0; i < n; ++i) {
      size_t len = 0;
      JSValue name = JS_AtomToString(ctx, props[i].atom);
      // The C string holds its own reference, so name can be freed before k is read.
      const char* k = JS_IsException(name) ? nullptr : JS_ToCStringLen(ctx, &len, name);
      JS_FreeValue(ctx, name);
      if (k == nullptr) {
        failed = true;
        break;
      }
      keys.emplace_back(k, len);
      JS_FreeCString(ctx, k);
    }
  } catch (...) {
    for (uint32_t i = 0; i < n; ++i) JS_FreeAtom(ctx, props[i].atom);
    js_free(ctx, props);
    throw;
  }
  for (uint32_t i = 0; i < n; ++i) JS_FreeAtom(ctx, props[i].atom);
  js_free(ctx, props);
  // The script failure stays pending during the clean-up and is turned into a status here.
  if (failed) return PendingError(ctx);
  // Byte order puts capitals first: "ID" comes before "id". ConvertResult relies on this order
  // when a record spells a field twice.
  std::sort(keys.begin(), keys.end());
  return keys;
}

// A script value as a native value, failing where JSON could not encode it,
// where reading it raises a script failure, or where it holds more than
// kMaxResultValues values in all (an array whose length was set to 2^32-1
// must not make the driver allocate until it dies).
class Exporter {
 public:
  explicit Exporter(JSContext* ctx) : ctx_(ctx) {}

  // Calls itself through Object for nested values. A read that threw arrives here as an exception
  // value, so callers pass the result of a property read straight in without testing it. Undefined
  // becomes null and is kept, also as an object member.
  core::Result<entity::AnyValue> Export(JSValueConst v) {
    if (++count_ > kMaxResultValues) return TooLarge();
    if (JS_IsException(v)) return PendingError(ctx_);
    if (JS_IsUndefined(v) || JS_IsNull(v)) return entity::AnyValue();
    if (JS_IsBool(v)) return entity::AnyValue(JS_ToBool(ctx_, v) != 0);
    if (JS_IsNumber(v)) {
      double d = 0;
      JS_ToFloat64(ctx_, &d, v);
      // NaN and the infinities are refused here, so ConvertResult can compare and convert numbers
      // without testing for them.
      if (!std::isfinite(d)) return core::Errorf("{} has no JSON number form", std::isnan(d) ? "NaN" : (d > 0 ? "+Inf" : "-Inf"));
      return entity::AnyValue(d);
    }
    if (JS_IsString(v)) return Text(v);
    // Must come before the object test, because a function is an object too.
    if (JS_IsFunction(ctx_, v)) return core::Error("a function has no JSON form");
    if (!JS_IsObject(v)) return Text(v);  // symbols, big integers: their text
    void* key = JS_VALUE_GET_PTR(v);
    // path_ holds the objects between the root and this value. An object that appears twice side
    // by side is accepted, since it is erased after its first visit; one that is met inside itself
    // fails.
    if (!path_.insert(key).second) return core::Error("a value that contains itself has no JSON form");
    core::Result<entity::AnyValue> out = Object(v);
    path_.erase(key);
    return out;
  }

 private:
  core::Status TooLarge() const {
    return core::Errorf("数据处理脚本返回结果过大, 超过 {} 个值", kMaxResultValues);
  }

  core::Result<entity::AnyValue> Text(JSValueConst v) {
    size_t len = 0;
    const char* s = JS_ToCStringLen(ctx_, &len, v);
    if (s == nullptr) return PendingError(ctx_);
    entity::AnyValue out(std::string(s, len));
    JS_FreeCString(ctx_, s);
    return out;
  }

  core::Result<entity::AnyValue> Object(JSValueConst v) {
    // Bounds the native recursion. The object itself is already in path_, so 1000 nested levels
    // pass and the next one fails.
    if (path_.size() > 1000) return core::Error("json: exceeded max depth");
    const int is_array = JS_IsArray(ctx_, v);
    if (is_array < 0) return PendingError(ctx_);  // a revoked proxy
    if (is_array > 0) {
      // Length is read as an ordinary property, which on a proxy can run script code and throw.
      scriptenv::Value lenv(ctx_, JS_GetPropertyStr(ctx_, v, "length"));
      if (JS_IsException(lenv.get())) return PendingError(ctx_);
      int64_t len = 0;
      if (JS_ToInt64(ctx_, &len, lenv.get()) < 0) return PendingError(ctx_);
      if (len < 0) len = 0;
      // Checked before reserve, so a huge claimed length costs no memory. Export has already held
      // count_ to the limit, so the subtraction cannot go below zero.
      if (static_cast<uint64_t>(len) > kMaxResultValues - count_) return TooLarge();
      entity::List list;
      list.reserve(static_cast<size_t>(len));
      for (int64_t i = 0; i < len; ++i) {
        // A hole in the array reads as undefined and becomes null.
        scriptenv::Value e(ctx_, JS_GetPropertyUint32(ctx_, v, static_cast<uint32_t>(i)));
        auto x = Export(e.get());
        if (!x.ok()) return x.status();
        list.push_back(std::move(*x));
      }
      return entity::AnyValue(std::move(list));
    }
    auto keys = Keys(ctx_, v);
    if (!keys.ok()) return keys.status();
    if (keys->size() > kMaxResultValues - count_) return TooLarge();
    entity::Map map;
    map.reserve(keys->size());
    for (const std::string& k : *keys) {
      // The atom is needed only for the lookup and is freed right after it, before any return.
      JSAtom atom = JS_NewAtomLen(ctx_, k.data(), k.size());
      if (atom == JS_ATOM_NULL) return PendingError(ctx_);
      scriptenv::Value e(ctx_, JS_GetProperty(ctx_, v, atom));
      JS_FreeAtom(ctx_, atom);
      auto x = Export(e.get());
      if (!x.ok()) return x.status();
      // Appending keeps the sorted order that Keys gave.
      map.emplace_back(k, std::move(*x));
    }
    return entity::AnyValue(std::move(map));
  }

  JSContext* ctx_;
  // Objects now being exported, outermost to innermost; identity is the engine's object pointer.
  std::set<void*> path_;
  // Values seen in the whole export, containers included. It is not lowered when a container is
  // finished, so it limits the total and not the depth.
  size_t count_ = 0;
};

// A script value in its plain printed form (texts as they are, arrays as
// [a b], objects as {k:v} with sorted keys, null and undefined by name),
// cut at kShownText bytes; a member that cannot be read shows as "?".
class ValuePrinter {
 public:
  explicit ValuePrinter(JSContext* ctx) : ctx_(ctx) {}

  // Moves the text out, so a printer serves for one value.
  std::string Print(JSValueConst v) {
    Add(v, 0);
    if (cut_) out_ += "...";
    return std::move(out_);
  }

 private:
  // Once set, cut_ stays set: later Puts do nothing and the loops in Add stop reading the value.
  bool Full() {
    if (out_.size() >= kShownText) cut_ = true;
    return cut_;
  }
  void Put(std::string_view s) {
    if (Full()) return;
    // Full has just shown that there is room, so the difference is at least 1. With 2040 bytes
    // written and 20 to add, 8 are taken and the next Full sets cut_.
    out_.append(s.substr(0, kShownText - out_.size()));
    Full();
  }
  void Text(JSValueConst v) {
    size_t len = 0;
    const char* s = JS_ToCStringLen(ctx_, &len, v);
    if (s == nullptr) {
      // Printing serves the log, so a failed read is cleared and shown as "?" and does not become
      // the caller's error.
      JS_FreeValue(ctx_, JS_GetException(ctx_));
      Put("?");
      return;
    }
    Put(std::string_view(s, len));
    JS_FreeCString(ctx_, s);
  }
  void Add(JSValueConst v, int depth) {
    if (Full()) return;
    if (JS_IsException(v)) {
      JS_FreeValue(ctx_, JS_GetException(ctx_));
      Put("?");
      return;
    }
    if (JS_IsUndefined(v)) return Put("undefined");
    if (JS_IsNull(v)) return Put("null");
    // Functions and errors are objects, but their own text says more than their members would.
    if (!JS_IsObject(v) || JS_IsFunction(ctx_, v) || JS_IsError(ctx_, v)) return Text(v);
    // Also ends a value that contains itself, as no visited objects are tracked here. The
    // outermost value has depth 0, so containers down to depth 8 are opened and deeper ones show
    // as "...".
    if (depth > 8) return Put("...");
    const int is_array = JS_IsArray(ctx_, v);
    if (is_array < 0) {
      JS_FreeValue(ctx_, JS_GetException(ctx_));
      return Put("?");
    }
    if (is_array > 0) {
      scriptenv::Value lenv(ctx_, JS_GetPropertyStr(ctx_, v, "length"));
      int64_t len = 0;
      if (JS_IsException(lenv.get()) || JS_ToInt64(ctx_, &len, lenv.get()) < 0) {
        // len stays 0, so an array whose length cannot be read prints as "[]".
        JS_FreeValue(ctx_, JS_GetException(ctx_));
      }
      Put("[");
      // The test on Full also bounds the work: each element after the first adds at least a space,
      // so an array with a length of 2^32-1 stops after about kShownText steps.
      for (int64_t i = 0; i < len && !Full(); ++i) {
        if (i > 0) Put(" ");
        scriptenv::Value e(ctx_, JS_GetPropertyUint32(ctx_, v, static_cast<uint32_t>(i)));
        Add(e.get(), depth + 1);
      }
      return Put("]");
    }
    auto keys = Keys(ctx_, v);
    // Keys has already taken the pending exception, so there is nothing to clear.
    if (!keys.ok()) return Put("?");
    Put("{");
    bool first = true;
    for (const std::string& k : *keys) {
      if (Full()) break;
      if (!first) Put(" ");
      first = false;
      Put(k);
      Put(":");
      JSAtom atom = JS_NewAtomLen(ctx_, k.data(), k.size());
      scriptenv::Value e(ctx_, atom == JS_ATOM_NULL ? JS_EXCEPTION : JS_GetProperty(ctx_, v, atom));
      JS_FreeAtom(ctx_, atom);
      Add(e.get(), depth + 1);
    }
    Put("}");
  }

  JSContext* ctx_;
  std::string out_;
  bool cut_ = false;
};

// Callers skip null before they get here. A number is shown with its value: a time of 1.5 gives
// "ParseResult.time: expected a 64-bit integer, found number 1.5".
core::Status FieldError(const entity::AnyValue& v, const char* field, const char* type) {
  const char* kind = v.get_if<std::string>() ? "string"
                     : v.get_if<double>()    ? "number"
                     : v.get_if<bool>()      ? "boolean"
                     : v.get_if<entity::List>() ? "array"
                                                : "object";
  std::string k = kind;
  if (const double* d = v.get_if<double>()) k += " " + fmt::format("{}", *d);
  return core::Errorf("ParseResult.{}: expected {}, found {}", field, type, k);
}

// Builds the text of the entire record, however large; the warnings shorten it with ClipText.
// Absent and empty values both show as "map[]".
std::string RecordText(const ParseResult& r) {
  std::string values = "map[]";
  if (r.Values) {
    values = "map[";
    bool first = true;
    for (const auto& [k, v] : *r.Values) {
      if (!first) values += " ";
      first = false;
      std::string t;
      if (!entity::AppendJson(t, v)) t = "?";
      values += k + ":" + t;
    }
    values += "]";
  }
  return fmt::format("{{ID:{} Table:{} Time:{} Values:{}}}", r.ID, r.Table, r.Time, values);
}

}  // namespace

std::string BytesText(std::span<const uint8_t> data) {
  std::string out = "[";
  for (size_t i = 0; i < data.size(); ++i) {
    if (i > 0) out.push_back(' ');
    out += std::to_string(data[i]);
  }
  return out + "]";
}

// Reading members can run getters, so parse calls this while its deadline is still in force.
std::string ResultText(JSContext* ctx, JSValueConst v) { return ValuePrinter(ctx).Print(v); }

// Field names match without regard to case and unknown fields are ignored. They must still be
// exportable, though: a function under an unused name fails the whole result.
core::Result<std::vector<ParseResult>> ConvertResult(JSContext* ctx, JSValueConst v) {
  if (JS_IsArray(ctx, v) <= 0) {
    return core::Errorf("expected an array of records, found {}", Kind(ctx, v));
  }
  // The whole value must be encodable before any record is looked at.
  Exporter ex(ctx);
  auto native = ex.Export(v);
  if (!native.ok()) return native.status();
  std::vector<ParseResult> out;
  // v is known to be an array, so Export returned a List and the pointer is not null.
  for (const entity::AnyValue& e : *native->get_if<entity::List>()) {
    ParseResult r;
    // A null entry becomes a record with default fields; parse later drops it for its empty ID.
    if (e.is_null()) {
      out.push_back(std::move(r));
      continue;
    }
    const entity::Map* m = e.get_if<entity::Map>();
    if (m == nullptr) {
      return core::Errorf("a record: expected an object, found {}",
                          e.get_if<std::string>() ? "string" : e.get_if<entity::List>() ? "array" : e.get_if<bool>() ? "boolean" : "number");
    }
    // For {id: "a", ID: "b"} the order is ID, id, so the result is "a". A null ID, table or time
    // leaves an earlier spelling's value in place, while a null values clears it.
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
        // The cast below is undefined outside the int64_t range, so the range is tested first. The
        // upper bound, 2^63, is excluded because int64_t ends one below it; the lower bound,
        // -2^63, fits and is allowed.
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
        // Replaces the map from an earlier spelling as a whole; the two are not merged.
        r.Values = std::move(values);
      }
    }
    out.push_back(std::move(r));
  }
  return out;
}

// Hands out the engine returned last, or makes a new one when none is idle, which can fail. Get
// and Put take no lock, so a pool must not be used by two threads at once.
core::Result<std::unique_ptr<ScriptVM>> ParseVmPool::Get() {
  if (!idle_.empty()) {
    auto vm = std::move(idle_.back());
    idle_.pop_back();
    return vm;
  }
  return factory_();
}

// Runs from a destructor in parse, where an exception must not escape. When the pool is full the
// engine is destroyed with the parameter.
void ParseVmPool::Put(std::unique_ptr<ScriptVM> vm) noexcept {
  // Room for kMaxIdle was reserved up front: keeping an engine never allocates.
  if (idle_.size() < kMaxIdle) idle_.push_back(std::move(vm));
}

// An empty script array is a success without points. An error means that the script failed, that
// its result could not be read, or that it returned records and none gave a point.
core::Result<std::vector<entity::Point>> Parser::parse(const logger::Logger& log, const UdpAddress& from,
                                                        std::span<const uint8_t> data) {
  const std::string addr = from.ToString();
  if (log.IsLevelEnabled(logger::DebugLevel)) log.Debugf("解析数据: 客户端={}. {}", addr, BytesText(data));
  auto got = pool_.Get();
  if (!got.ok()) return got.status();
  std::unique_ptr<ScriptVM> vm = std::move(*got);
  // Set on each run, because the engine may be new or may have come from an earlier run.
  vm->set_listener(listener_);
  // Back to the pool on every way out.
  struct Return {
    ParseVmPool& pool;
    std::unique_ptr<ScriptVM>& vm;
    // Objects declared later are destroyed first, so the result value is freed and the deadline
    // ended before the engine goes back. Declaring back after them would return an engine that is
    // still in use.
    ~Return() { pool.Put(std::move(vm)); }
  } back{pool_, vm};

  // The deadline covers the script's run and the reading of its result
  // (getters run script code too).
  std::optional<scriptenv::RunDeadline> deadline;
  // A timeout of zero or less runs the script without a deadline.
  if (timeout_.count() > 0) deadline.emplace(*vm->vm().runtime(), timeout_);
  const auto began = std::chrono::steady_clock::now();
  auto result = vm->Call(from, data);
  // Counted once for each run, before the result is judged. The time covers the call alone, so a
  // script that returns unusable data still counts as a successful run.
  metrics::Metrics::Get().ScriptRun(
      metrics::ScriptKind::kParse,
      result.ok() ? metrics::RunOutcome::kOk
                  : (vm->vm().runtime()->TimedOut() ? metrics::RunOutcome::kTimeout : metrics::RunOutcome::kFailed),
      std::chrono::steady_clock::now() - began);
  if (!result.ok()) {
    if (auto* l = limiter_.Allow(log, LogKind::kScriptFailed)) {
      l->Warnf("解析数据: 客户端={}. 执行数据处理脚本失败, {}, {}", addr, ShownBytes(data),
               ClipText(result.status().Detailed()));
    }
    return result.status();
  }
  JSContext* ctx = vm->vm().ctx();
  // Borrowed from result, which keeps the value alive to the end of the function; it must not be
  // freed here.
  JSValueConst rv = result->get();
  // These are the ways a script says nothing. Other values that are not arrays go on to
  // ConvertResult and fail there with their kind named.
  if (JS_IsUndefined(rv) || JS_IsNull(rv) ||
      (JS_VALUE_GET_TAG(rv) == JS_TAG_FLOAT64 && std::isnan(JS_VALUE_GET_FLOAT64(rv)))) {
    if (auto* l = limiter_.Allow(log, LogKind::kNoResult)) {
      l->Warnf("解析数据: 客户端={}. 数据处理脚本未返回有效对象, {}, {}", addr, ShownBytes(data),
               ResultText(ctx, rv));
    }
    return core::Error("数据处理脚本未返回有效数据");
  }
  auto records = ConvertResult(ctx, rv);
  if (!records.ok()) {
    if (auto* l = limiter_.Allow(log, LogKind::kBadResult)) {
      l->Warnf("解析数据: 客户端={}. 数据处理脚本未返回有效对象, {}, {}", addr, ResultText(ctx, rv),
               ClipText(records.status().message()));
    }
    return core::Errorf("数据处理脚本未返回有效对象, {:+}", records.status());
  }
  if (records->empty()) {
    if (log.IsLevelEnabled(logger::DebugLevel)) {
      log.Debugf("解析数据: 客户端={}. 数据处理脚本返回结果为空, {}, {}", addr, BytesText(data),
                 scriptenv::PlainText(ctx, rv));
    }
    return std::vector<entity::Point>{};
  }

  std::vector<entity::Point> points;
  const logger::Logger fallback = logger::Default();  // for the two records without the loop's context
  for (const ParseResult& r : *records) {
    const std::string id(core::TrimSpace(r.ID));
    if (id.empty()) {
      if (auto* l = limiter_.Allow(log, LogKind::kEmptyId)) {
        l->Warnf("解析数据: 客户端={}. 解析脚本处理结果, ID 字段为空, {}", addr, ClipText(RecordText(r)));
      }
      continue;
    }
    if (!r.Values || r.Values->empty()) {
      if (auto* l = limiter_.Allow(log, LogKind::kEmptyValues)) {
        l->Warnf("解析数据: 客户端={},设备={}. 解析脚本处理结果, values 为空", addr, ClipText(id));
      }
      continue;
    }
    const std::string table(core::TrimSpace(r.Table));
    const model::Device* device = nullptr;
    // With a table the identifier is looked up in that table alone. Without one the search is by
    // identifier only, and exactly one device must match.
    if (!table.empty()) {
      device = devices_->GetDeviceWithTable(table, id);
      if (device == nullptr) {
        if (auto* l = limiter_.Allow(log, LogKind::kNoDeviceInTable)) {
          l->Warnf("解析数据: 客户端={},设备表={},设备={}. 未在设备表中找到自定义标识关联的设备", addr,
                   ClipText(table), ClipText(id));
        }
        continue;
      }
    } else {
      const auto found = devices_->GetDevice(id);
      if (found.empty()) {
        if (auto* l = limiter_.Allow(log, LogKind::kNoDevice)) {
          l->Warnf("解析数据: 客户端={},设备={}. 根据自定义标识未找到设备", addr, ClipText(id));
        }
        continue;
      }
      // An identifier shared by several devices is not resolved by picking one, since the values
      // could be stored under the wrong device.
      if (found.size() > 1) {
        if (auto* l = limiter_.Allow(log, LogKind::kManyDevices)) {
          std::string ids;
          for (const auto* d : found) ids += (ids.empty() ? "" : " ") + d->ModelId + "#" + d->Id;
          l->Warnf("解析数据: 客户端={},设备={}. 解析脚本处理结果, 根据自定义标识找到多个设备, [{}]", addr, id,
                   ClipText(ids));
        }
        continue;
      }
      device = found[0];
    }
    if (logger::IsLevelEnabled(logger::DebugLevel)) {
      std::string tags;
      for (const auto& t : device->Config.Tags) tags += (tags.empty() ? "" : " ") + t->ID;
      logger::Debugf("解析数据: 客户端={},设备表={},设备={}. 解析数据, 数据点列表 [{}], 脚本返回值 {}", addr,
                     table, device->Id, tags, RecordText(r));
    }
    entity::Point p;
    // Walks the configured tags, not the script's values, so fields follow the tag order and
    // values without a tag are ignored. With tags a and b and values b and c, the point holds b, a
    // is warned about and c is passed over.
    for (const auto& tag : device->Config.Tags) {
      auto it = r.Values->find(tag->ID);
      if (it == r.Values->end()) {
        if (auto* l = limiter_.Allow(log, LogKind::kMissingTag)) {
          l->Warnf("解析数据: 客户端={},设备表={},设备={}. 未在脚本返回值中找数据点 '{}' 的值, {}", addr, table,
                   device->Id, tag->ID, ClipText(RecordText(r)));
        }
        continue;
      }
      p.Fields.push_back({tag, it->second});
    }
    if (p.Fields.empty()) {
      if (auto* l = limiter_.Allow(fallback, LogKind::kNoFields)) {
        l->Warnf("解析数据: 客户端={},设备表={},设备={}. 未从 values 字段中解析出有效数据, {}", addr, table,
                 device->Id, ClipText(RecordText(r)));
      }
      continue;
    }
    if (log.IsLevelEnabled(logger::DebugLevel)) {
      log.Debugf("解析数据: 客户端={},设备表={},设备={}. 处理后的最终有效值, {} 个数据点", addr, table, device->Id,
                 p.Fields.size());
    }
    // The point carries the device's own identifiers, not the texts the script returned, which
    // served only to find it.
    p.Table = device->ModelId;
    p.ID = device->Id;
    // Stays at the record's default when the script gave no time.
    p.UnixTime = r.Time;
    p.FieldTypes = std::map<std::string, std::string>{};
    points.push_back(std::move(p));
  }
  // Records were returned but all were skipped above. If at least one gave a point, the call
  // succeeds and the skipped ones show only in the log.
  if (points.empty()) return core::Error("数据处理脚本的返回结果全部解析失败");
  return points;
}

}  // namespace service
