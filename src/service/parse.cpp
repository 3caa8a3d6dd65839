#include "service/parse.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <set>

#include "core/text.h"
#include "scriptenv/inspect.h"

namespace service {
namespace {

std::string Str(JSContext* ctx, JSValueConst v) {
  size_t len = 0;
  const char* s = JS_ToCStringLen(ctx, &len, v);
  std::string out = s ? std::string(s, len) : std::string();
  JS_FreeCString(ctx, s);
  return out;
}

const char* Kind(JSContext* ctx, JSValueConst v) {
  if (JS_IsString(v)) return "string";
  if (JS_IsNumber(v)) return "number";
  if (JS_IsBool(v)) return "bool";
  if (JS_IsArray(ctx, v) > 0) return "array";
  return "object";
}

bool EqualFold(std::string_view a, std::string_view b) { return core::AsciiLower(a) == core::AsciiLower(b); }

// Own enumerable string keys, sorted as a map's keys are when encoded.
std::vector<std::string> Keys(JSContext* ctx, JSValueConst obj) {
  JSPropertyEnum* props = nullptr;
  uint32_t n = 0;
  std::vector<std::string> keys;
  if (JS_GetOwnPropertyNames(ctx, &props, &n, obj, JS_GPN_STRING_MASK | JS_GPN_ENUM_ONLY) < 0) {
    JS_FreeValue(ctx, JS_GetException(ctx));
    return keys;
  }
  for (uint32_t i = 0; i < n; ++i) {
    const char* k = JS_AtomToCString(ctx, props[i].atom);
    keys.emplace_back(k ? k : "");
    JS_FreeCString(ctx, k);
    JS_FreeAtom(ctx, props[i].atom);
  }
  js_free(ctx, props);
  std::sort(keys.begin(), keys.end());
  return keys;
}

// A script value as a native value, failing where JSON could not encode it.
class Exporter {
 public:
  explicit Exporter(JSContext* ctx) : ctx_(ctx) {}

  core::Result<entity::AnyValue> Export(JSValueConst v) {
    if (JS_IsUndefined(v) || JS_IsNull(v)) return entity::AnyValue();
    if (JS_IsBool(v)) return entity::AnyValue(JS_ToBool(ctx_, v) != 0);
    if (JS_IsNumber(v)) {
      double d = 0;
      JS_ToFloat64(ctx_, &d, v);
      if (!std::isfinite(d)) return core::Errorf("json: unsupported value: {}", std::isnan(d) ? "NaN" : (d > 0 ? "+Inf" : "-Inf"));
      return entity::AnyValue(d);
    }
    if (JS_IsString(v)) return entity::AnyValue(Str(ctx_, v));
    if (JS_IsFunction(ctx_, v)) return core::Error("json: unsupported type: func(goja.FunctionCall) goja.Value");
    if (!JS_IsObject(v)) return entity::AnyValue(Str(ctx_, v));  // symbols, big integers: their text
    void* key = JS_VALUE_GET_PTR(v);
    if (!path_.insert(key).second) return core::Error("json: unsupported value: encountered a cycle");
    core::Result<entity::AnyValue> out = Object(v);
    path_.erase(key);
    return out;
  }

 private:
  core::Result<entity::AnyValue> Object(JSValueConst v) {
    if (path_.size() > 1000) return core::Error("json: exceeded max depth");
    if (JS_IsArray(ctx_, v) > 0) {
      JSValue lenv = JS_GetPropertyStr(ctx_, v, "length");
      int64_t len = 0;
      JS_ToInt64(ctx_, &len, lenv);
      JS_FreeValue(ctx_, lenv);
      entity::List list;
      for (int64_t i = 0; i < len; ++i) {
        JSValue e = JS_GetPropertyUint32(ctx_, v, static_cast<uint32_t>(i));
        auto x = Export(e);
        JS_FreeValue(ctx_, e);
        if (!x.ok()) return x.status();
        list.push_back(std::move(*x));
      }
      return entity::AnyValue(std::move(list));
    }
    entity::Map map;
    for (const std::string& k : Keys(ctx_, v)) {
      JSValue e = JS_GetPropertyStr(ctx_, v, k.c_str());
      auto x = Export(e);
      JS_FreeValue(ctx_, e);
      if (!x.ok()) return x.status();
      map.emplace_back(k, std::move(*x));
    }
    return entity::AnyValue(std::move(map));
  }

  JSContext* ctx_;
  std::set<void*> path_;
};

core::Status FieldError(const entity::AnyValue& v, const char* field, const char* type) {
  const char* kind = v.get_if<std::string>() ? "string"
                     : v.get_if<double>()    ? "number"
                     : v.get_if<bool>()      ? "bool"
                     : v.get_if<entity::List>() ? "array"
                                                : "object";
  std::string k = kind;
  if (const double* d = v.get_if<double>()) k += " " + fmt::format("{}", *d);
  return core::Errorf("json: cannot unmarshal {} into Go struct field ParseResult.{} of type {}", k, field, type);
}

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

core::Result<std::vector<ParseResult>> ConvertResult(JSContext* ctx, JSValueConst v) {
  if (JS_IsArray(ctx, v) <= 0) {
    return core::Errorf("json: cannot unmarshal {} into Go value of type []service.ParseResult", Kind(ctx, v));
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
      return core::Errorf("json: cannot unmarshal {} into Go value of type service.ParseResult",
                          e.get_if<std::string>() ? "string" : e.get_if<entity::List>() ? "array" : e.get_if<bool>() ? "bool" : "number");
    }
    for (const auto& [key, val] : *m) {  // sorted keys; a later spelling wins
      if (EqualFold(key, "ID") || EqualFold(key, "table")) {
        const bool is_id = EqualFold(key, "ID");
        std::string& dst = is_id ? r.ID : r.Table;
        if (val.is_null()) continue;
        const std::string* s = val.get_if<std::string>();
        if (s == nullptr) return FieldError(val, is_id ? "ID" : "table", "string");
        dst = *s;
      } else if (EqualFold(key, "time")) {
        if (val.is_null()) continue;
        const double* d = val.get_if<double>();
        if (d == nullptr || std::trunc(*d) != *d || *d >= 9223372036854775808.0 || *d < -9223372036854775808.0) {
          return FieldError(val, "time", "int64");
        }
        r.Time = static_cast<int64_t>(*d);
      } else if (EqualFold(key, "values")) {
        if (val.is_null()) {
          r.Values.reset();
          continue;
        }
        const entity::Map* vm = val.get_if<entity::Map>();
        if (vm == nullptr) return FieldError(val, "values", "map[string]interface {}");
        std::map<std::string, entity::AnyValue> values;
        for (const auto& [k, x] : *vm) values[k] = x;
        r.Values = std::move(values);
      }
    }
    out.push_back(std::move(r));
  }
  return out;
}

core::Result<std::unique_ptr<ScriptVM>> ParseVmPool::Get() {
  if (!idle_.empty()) {
    auto vm = std::move(idle_.back());
    idle_.pop_back();
    return vm;
  }
  return factory_();
}

void ParseVmPool::Put(std::unique_ptr<ScriptVM> vm) {
  constexpr size_t kMaxIdle = 4;  // one loop uses one engine at a time
  if (idle_.size() < kMaxIdle) idle_.push_back(std::move(vm));
}

core::Result<std::vector<entity::Point>> Parser::parse(const logger::Logger& log, const UdpAddress& from,
                                                        std::span<const uint8_t> data) {
  const std::string addr = from.ToString();
  if (log.IsLevelEnabled(logger::DebugLevel)) log.Debugf("解析数据: 客户端={}. {}", addr, BytesText(data));
  auto got = pool_.Get();
  if (!got.ok()) return got.status();
  std::unique_ptr<ScriptVM> vm = std::move(*got);
  vm->set_listener(listener_);
  // Back to the pool on every way out.
  struct Return {
    ParseVmPool& pool;
    std::unique_ptr<ScriptVM>& vm;
    ~Return() { pool.Put(std::move(vm)); }
  } back{pool_, vm};

  auto result = vm->Call(from, data);
  if (!result.ok()) {
    log.Warnf("解析数据: 客户端={}. 执行数据处理脚本失败, {}, {:+}", addr, BytesText(data), result.status());
    return result.status();
  }
  JSContext* ctx = vm->vm().ctx();
  JSValueConst rv = result->get();
  if (JS_IsUndefined(rv) || JS_IsNull(rv) ||
      (JS_VALUE_GET_TAG(rv) == JS_TAG_FLOAT64 && std::isnan(JS_VALUE_GET_FLOAT64(rv)))) {
    log.Warnf("解析数据: 客户端={}. 数据处理脚本未返回有效对象, {}, {}", addr, BytesText(data),
              scriptenv::InspectGo(ctx, rv));
    return core::Error("数据处理脚本未返回有效数据");
  }
  auto records = ConvertResult(ctx, rv);
  if (!records.ok()) {
    log.Warnf("解析数据: 客户端={}. 数据处理脚本未返回有效对象, {}, {}", addr, scriptenv::InspectGo(ctx, rv),
              records.status().message());
    return core::Errorf("数据处理脚本未返回有效对象, {:+}", records.status());
  }
  if (records->empty()) {
    if (log.IsLevelEnabled(logger::DebugLevel)) {
      log.Debugf("解析数据: 客户端={}. 数据处理脚本返回结果为空, {}, {}", addr, BytesText(data),
                 scriptenv::InspectGo(ctx, rv));
    }
    return std::vector<entity::Point>{};
  }

  std::vector<entity::Point> points;
  for (const ParseResult& r : *records) {
    const std::string id(core::TrimSpace(r.ID));
    if (id.empty()) {
      log.Warnf("解析数据: 客户端={}. 解析脚本处理结果, ID 字段为空, {}", addr, RecordText(r));
      continue;
    }
    if (!r.Values || r.Values->empty()) {
      log.Warnf("解析数据: 客户端={},设备={}. 解析脚本处理结果, values 为空", addr, id);
      continue;
    }
    const std::string table(core::TrimSpace(r.Table));
    const model::Device* device = nullptr;
    if (!table.empty()) {
      device = devices_->GetDeviceWithTable(table, id);
      if (device == nullptr) {
        log.Warnf("解析数据: 客户端={},设备表={},设备={}. 未在设备表中找到自定义标识关联的设备", addr, table, id);
        continue;
      }
    } else {
      const auto found = devices_->GetDevice(id);
      if (found.empty()) {
        log.Warnf("解析数据: 客户端={},设备={}. 根据自定义标识未找到设备", addr, id);
        continue;
      }
      if (found.size() > 1) {
        std::string ids;
        for (const auto* d : found) ids += (ids.empty() ? "" : " ") + d->ModelId + "#" + d->Id;
        log.Warnf("解析数据: 客户端={},设备={}. 解析脚本处理结果, 根据自定义标识找到多个设备, [{}]", addr, id, ids);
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
    for (const auto& tag : device->Config.Tags) {
      auto it = r.Values->find(tag->ID);
      if (it == r.Values->end()) {
        log.Warnf("解析数据: 客户端={},设备表={},设备={}. 未在脚本返回值中找数据点 '{}' 的值, {}", addr, table,
                  device->Id, tag->ID, RecordText(r));
        continue;
      }
      p.Fields.push_back({tag, it->second});
    }
    if (p.Fields.empty()) {
      logger::Warnf("解析数据: 客户端={},设备表={},设备={}. 未从 values 字段中解析出有效数据, {}", addr, table,
                    device->Id, RecordText(r));
      continue;
    }
    if (log.IsLevelEnabled(logger::DebugLevel)) {
      log.Debugf("解析数据: 客户端={},设备表={},设备={}. 处理后的最终有效值, {} 个数据点", addr, table, device->Id,
                 p.Fields.size());
    }
    p.Table = device->ModelId;
    p.ID = device->Id;
    p.UnixTime = r.Time;
    p.FieldTypes = std::map<std::string, std::string>{};
    points.push_back(std::move(p));
  }
  if (points.empty()) return core::Error("数据处理脚本的返回结果全部解析失败");
  return points;
}

}  // namespace service
