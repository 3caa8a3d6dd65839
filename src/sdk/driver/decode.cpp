/*
 * Reads the parts of a start request that the SDK needs, and the header map of a proxy request,
 * out of JSON text. A start request goes through the quick read first, unless a driver's reader is
 * given, and falls back to the full read. There, DeviceIdReader collects the device ids during
 * parsing, and ReadInfo afterwards walks the remaining tree and fetches those ids by the address
 * of their devices array. The document must therefore stay alive, with its nodes in place, until
 * ReadInfo is done.
 */
#include "sdk/driver/decode.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <unordered_map>
#include <utility>

#include "core/assign_or_return.h"
#include "json/decode.h"
#include "json/stream.h"
#include "sdk/driver/quick_read.h"

namespace sdk {
namespace {

using Json = nlohmann::json;

// Names a value's kind for the error texts. The results are string literals, so Wrong can keep the
// pointer after the value itself is gone.
const char* KindOf(const Json& v) {
  if (v.is_string()) return "文本";
  if (v.is_number()) return "数字";
  if (v.is_boolean()) return "布尔值";
  if (v.is_array()) return "数组";
  if (v.is_object()) return "对象";
  return "null";
}

core::Status WrongKind(const Json& v, std::string_view where, std::string_view want) {
  return core::Errorf("{} 应为{}, 实际为{}", where, want, KindOf(v));
}

// Turns the parser's exceptions into a status, so callers of this function need no try block for
// malformed text.
core::Result<Json> Parse(std::string_view text) {
  try {
    return Json::parse(text);
  } catch (const Json::parse_error& e) {
    return core::Errorf("JSON 格式错误: 第 {} 字节附近无法解析", e.byte);
  } catch (const Json::out_of_range&) {
    // A number beyond what a double holds.
    return core::Error("JSON 格式错误: 数值超出范围");
  }
}

// The member `name` of `obj`, or nullptr when absent or null.
const Json* Present(const Json& obj, std::string_view name) {
  const Json* m = json::Member(obj, name);
  return m == nullptr || m->is_null() ? nullptr : m;
}

// `where` is the path shown in an error, such as "tables[0].id". An absent or null member leaves
// *out untouched, so the caller's initial value stands.
core::Status ReadText(const Json& obj, std::string_view name, const std::string& where, std::string* out) {
  const Json* m = Present(obj, name);
  if (m == nullptr) return core::Status::Ok();
  if (!m->is_string()) return WrongKind(*m, where, "文本");
  *out = m->get<std::string>();
  return core::Status::Ok();
}

// The device identifiers of the tables, read while the configuration is
// parsed (json::ParseDetached) so that the devices are never held as a tree:
// per devices array, the identifiers or the first device that is wrong.
class DeviceIdReader final : public json::ElementSink {
 public:
  struct Wrong {
    // Position within its devices array, counted from 0.
    size_t index = 0;
    bool in_id = false;  // the device's id is wrong, not the device itself
    const char* kind = "";
  };
  struct Batch {
    // In array order. Once `wrong` is set the list stops growing and is incomplete, so check
    // `wrong` before using it.
    std::vector<std::string> ids;
    std::optional<Wrong> wrong;
  };

  // `also`: a driver's reader that gets every call after this one.
  explicit DeviceIdReader(StartReader* also) : also_(also) {}

  void Begin(const Json* array) override {
    // Creates the entry even if no element follows, so that Find also succeeds for an empty array.
    batches_[array] = Batch{};
    if (also_ != nullptr) also_->Begin(array);
  }

  void Element(const Json* array, size_t index, Json&& d) override {
    // Must come before the forwarding below, which moves the device away.
    Take(array, index, d);
    if (also_ != nullptr) also_->Element(array, index, std::move(d));
  }

  // Gives nullptr for an array that was never announced through Begin; ReadInfo then reads the
  // devices from the tree.
  Batch* Find(const Json* array) {
    auto it = batches_.find(array);
    return it == batches_.end() ? nullptr : &it->second;
  }

 private:
  void Take(const Json* array, size_t index, const Json& d) {
    Batch& b = batches_[array];
    // Only the first fault is kept, so the error names the earliest wrong device, as a walk from
    // the front would.
    if (b.wrong) return;
    if (!d.is_object()) {
      b.wrong = Wrong{index, false, KindOf(d)};
      return;
    }
    const Json* id = Present(d, "id");
    if (id != nullptr && !id->is_string()) {
      b.wrong = Wrong{index, true, KindOf(*id)};
      return;
    }
    // A device without an id still adds an empty text, which keeps ids[i] matched to devices[i].
    b.ids.push_back(id == nullptr ? std::string() : id->get<std::string>());
  }

  // Not owned; it must outlive the parse. May be nullptr.
  StartReader* const also_;
  // Keyed by node address, so an entry can be found only while the array stays where it was during
  // parsing.
  std::unordered_map<const Json*, Batch> batches_;
};

// The SDK's part of a parsed configuration.
core::Result<StartRequestInfo> ReadInfo(const Json& doc, DeviceIdReader& reader) {
  if (!doc.is_object()) return WrongKind(doc, "实例配置", "对象");
  StartRequestInfo out;
  // Checked to be a text, but its value does not go into the result.
  std::string id;
  RETURN_IF_ERROR(ReadText(doc, "id", "id", &id));
  if (const Json* d = Present(doc, "debug")) {
    if (!d->is_boolean()) return WrongKind(*d, "debug", "布尔值");
    out.debug = d->get<bool>();
  }
  RETURN_IF_ERROR(ReadText(doc, "groupId", "groupId", &out.groupId));
  const Json* tables = Present(doc, "tables");
  // A configuration without tables is valid and gives an empty list.
  if (tables == nullptr) return out;
  if (!tables->is_array()) return WrongKind(*tables, "tables", "数组");
  out.tables.reserve(tables->size());
  for (size_t i = 0; i < tables->size(); ++i) {
    const Json& t = (*tables)[i];
    const std::string where = fmt::format("tables[{}]", i);
    if (!t.is_object()) return WrongKind(t, where, "对象");
    auto& entry = out.tables.emplace_back();
    RETURN_IF_ERROR(ReadText(t, "id", where + ".id", &entry.first));
    const Json* devices = Present(t, "devices");
    // The table keeps its entry, with no device ids.
    if (devices == nullptr) continue;
    if (!devices->is_array()) return WrongKind(*devices, where + ".devices", "数组");
    if (DeviceIdReader::Batch* b = reader.Find(devices)) {
      if (b->wrong) {
        // Rebuilds the path from the recorded index: a wrong id in the fourth device of the first
        // table reads "tables[0].devices[3].id".
        const std::string dwhere = fmt::format("{}.devices[{}]", where, b->wrong->index);
        // Same wording as WrongKind, put together from the recorded kind because the device is no
        // longer at hand.
        return core::Errorf("{} 应为{}, 实际为{}", b->wrong->in_id ? dwhere + ".id" : dwhere,
                            b->wrong->in_id ? "文本" : "对象", b->wrong->kind);
      }
      entry.second = std::move(b->ids);
      continue;
    }
    // For an array the reader has no batch for. The checks, paths and empty-id rule match those of
    // DeviceIdReader::Take, and the two must be changed together.
    for (size_t j = 0; j < devices->size(); ++j) {
      const Json& d = (*devices)[j];
      const std::string dwhere = fmt::format("{}.devices[{}]", where, j);
      if (!d.is_object()) return WrongKind(d, dwhere, "对象");
      std::string did;
      RETURN_IF_ERROR(ReadText(d, "id", dwhere + ".id", &did));
      entry.second.push_back(std::move(did));
    }
  }
  return out;
}

}  // namespace

// Picks the way to read the text. `readable` matters to the quick read alone; the full read does
// not use it.
core::Result<StartRequestInfo> DecodeStartRequest(std::string_view config, size_t readable, StartReader* driver_read) {
  // With a driver's reader the one parse builds what the driver reads.
  if (driver_read != nullptr) return FullReadStartRequest(config, driver_read);
  // Faults are rare: only a text the quick read cannot vouch for is read again.
  if (auto info = QuickReadStartRequest(config, readable)) return std::move(*info);
  // An empty answer from the quick read is not yet an error: this read decides whether the text is
  // accepted and words the failure if not.
  return FullReadStartRequest(config);
}

// Parses the text once, feeding the devices to `reader` and, through it, to `driver_read`, then
// checks the rest of the document.
core::Result<StartRequestInfo> FullReadStartRequest(std::string_view config, StartReader* driver_read) {
  DeviceIdReader reader(driver_read);
  json::SyntaxError syntax;
  // The devices are built whole only for a driver's reader.
  auto doc = json::ParseDetached(config, {"tables", "devices", driver_read == nullptr}, reader, &syntax);
  if (!doc.ok()) return core::Errorf("JSON 格式错误: 第 {} 字节附近无法解析", syntax.byte);
  auto info = ReadInfo(*doc, reader);
  // Handed over only after ReadInfo has accepted the document, so a driver's reader never receives
  // the rest of a refused configuration.
  if (info.ok() && driver_read != nullptr) driver_read->Document(*doc);
  return info;
}

core::Result<HttpHeaders> DecodeProxyHeaders(std::string_view headers) {
  HttpHeaders out;
  if (headers.empty()) return out;
  ASSIGN_OR_RETURN(const auto doc, Parse(headers));
  if (!doc.is_object()) return WrongKind(doc, "请求头", "对象");
  for (const auto& [name, values] : doc.items()) {
    // The entry is created before the null test, which is how a header with a null value still
    // appears, with an empty list.
    auto& list = out[name];
    if (values.is_null()) continue;
    if (!values.is_array()) return WrongKind(values, "请求头 " + name, "数组");
    for (size_t i = 0; i < values.size(); ++i) {
      // One value that is not a text fails the whole map; for the second value of Accept the path
      // reads "请求头 Accept[1]".
      if (!values[i].is_string()) return WrongKind(values[i], fmt::format("请求头 {}[{}]", name, i), "文本");
      list.push_back(values[i].get<std::string>());
    }
  }
  return out;
}

}  // namespace sdk
