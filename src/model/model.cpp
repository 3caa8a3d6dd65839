/*
 * Turns JSON for a driver instance or a command into plain structs, writes a command back to JSON,
 * and works out the effective settings and tags of a table's devices. An instance is decoded in
 * two passes: while the text is parsed, DeviceReader decodes devices as they arrive and files them
 * under the address of their array; then Finish walks the remaining tree, and DecodeModel collects
 * those devices by that address. Both passes share one Interner, so equal tags and tag lists
 * become one object and can be compared by pointer. Failures travel as core::Status, and the first
 * one ends the decode. mergeConfig works on the decoded structs and leaves its inputs unchanged.
 */
#include "model/model.h"

#include <fmt/format.h>

#include <functional>
#include <unordered_map>
#include <unordered_set>

#include "core/assign_or_return.h"
#include "core/text.h"
#include "json/decode.h"
#include "json/encode.h"
#include "json/stream.h"

namespace model {
namespace {

using Json = nlohmann::json;

// Null passes as well as an object, so an Ok result does not prove there are members to read.
// Callers test is_object() again and keep the struct's defaults for null.
core::Status Obj(const Json& j, const std::string& where, const char* type) {
  if (j.is_object() || j.is_null()) return core::Status::Ok();
  return json::TypeError(j, where, type);
}

// Calls `each(element, where)` for every element of the list member `name`.
template <class F>
core::Status List(const Json& obj, const char* name, const std::string& where, const char* type, F each) {
  const Json* m = json::Member(obj, name);
  // A missing list and a null one both count as empty: `each` is not called and the caller's
  // output stays as it was.
  if (m == nullptr || m->is_null()) return core::Status::Ok();
  if (!m->is_array()) return json::TypeError(*m, where, type);
  // Stops at the first failing element; whatever the callback stored for earlier elements stays in
  // the caller's output.
  for (const auto& e : *m) RETURN_IF_ERROR(each(e));
  return core::Status::Ok();
}

// Returns a reference in every case, with a static null standing in for an absent member, so the
// result can go straight to Obj and is_object(). The reference otherwise points into `obj` and is
// valid only as long as that tree is.
const Json& Sub(const Json& obj, const char* name) {
  static const Json kNull;
  const Json* m = json::Member(obj, name);
  return m == nullptr ? kNull : *m;
}

core::Status Timers(const Json& obj, const std::string& w, std::vector<TimerConfig>* out) {
  return List(obj, "timers", w + ".timers", "an array", [&](const Json& e) {
    RETURN_IF_ERROR(Obj(e, w + ".timers", "an object"));
    TimerConfig t;
    // A null element skips the reads but is still appended as a default, disabled timer, so the
    // output has one entry per array element.
    if (e.is_object()) {
      RETURN_IF_ERROR(json::ReadBool(e, "enabled", w + ".timers.enabled", &t.Enabled));
      RETURN_IF_ERROR(json::ReadText(e, "name", w + ".timers.name", &t.Name));
      RETURN_IF_ERROR(json::ReadText(e, "cron", w + ".timers.cron", &t.Cron));
      RETURN_IF_ERROR(json::ReadText(e, "script", w + ".timers.script", &t.Script));
    }
    out->push_back(std::move(t));
    return core::Status::Ok();
  });
}

// A hash of a list by the identity of its records.
size_t PointerHash(const std::vector<TagPtr>& tags) {
  // Hashes addresses, not tag contents, so the value means something only while the records are
  // alive. It just picks a bucket: callers still compare the full lists, which makes a collision
  // harmless. Multiplying before each xor makes the order of the records count.
  size_t h = tags.size();
  for (const TagPtr& t : tags) h = h * 1099511628211ULL ^ std::hash<const void*>{}(t.get());
  return h;
}

// Equal tag records, and equal lists of them, seen while decoding one
// document become one shared object each.
class Interner {
 public:
  TagPtr Tag(entity::Tag&& t) {
    // The hash narrows the search and SameTag decides, so two different tags with one hash simply
    // sit in the same bucket.
    auto& bucket = tags_[entity::HashTag(t)];
    for (const TagPtr& seen : bucket) {
      if (entity::SameTag(*seen, t)) return seen;
    }
    bucket.push_back(std::make_shared<const entity::Tag>(std::move(t)));
    return bucket.back();
  }

  // Expects records that came from Tag() of this same interner. Equal tags are then the same
  // pointer, and comparing pointers is enough to find an equal list.
  TagList List(std::vector<TagPtr>&& tags) {
    if (tags.empty()) return TagList();
    auto& bucket = lists_[PointerHash(tags)];
    for (const TagList& seen : bucket) {
      if (seen.items() == tags) return seen;  // the same records, pointer by pointer
    }
    bucket.emplace_back(std::move(tags));
    return bucket.back();
  }

 private:
  std::unordered_map<size_t, std::vector<TagPtr>> tags_;
  std::unordered_map<size_t, std::vector<TagList>> lists_;
};

core::Status Tags(const Json& obj, const std::string& w, TagList* out, Interner& in) {
  // The list is built locally and assigned at the end, so a failing tag leaves `*out` untouched.
  std::vector<TagPtr> list;
  // Only a size hint. A `tags` member of the wrong type is skipped here and reported by List
  // below.
  if (const Json* m = json::Member(obj, "tags"); m != nullptr && m->is_array()) list.reserve(m->size());
  RETURN_IF_ERROR(List(obj, "tags", w + ".tags", "an array", [&](const Json& e) {
    entity::Tag t;
    if (!e.is_null()) RETURN_IF_ERROR(entity::DecodeTag(e, w + ".tags", &t));
    list.push_back(in.Tag(std::move(t)));
    return core::Status::Ok();
  }));
  *out = in.List(std::move(list));
  return core::Status::Ok();
}

// Strict decoding: the length must be a multiple of 4, and characters outside the alphabet,
// including whitespace, are refused. Empty input succeeds with no bytes. When it returns false,
// `*out` may already hold the bytes of earlier groups. Example: "TWE=" gives the values 19, 22, 4
// and one pad, so n is 0x4D6100 and the two bytes 4D 61 are written.
bool DecodeBase64(const std::string& s, std::vector<uint8_t>* out) {
  auto val = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  if (s.size() % 4 != 0) return false;
  out->clear();
  for (size_t i = 0; i < s.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      // Padding is accepted only in the last two places of the final group; anywhere else '='
      // falls through to val() and fails as an unknown character.
      if (s[i + k] == '=' && i + 4 == s.size() && k >= 2) {
        v[k] = 0;
        ++pad;
      } else {
        v[k] = val(s[i + k]);
        // The pad test refuses a character after padding, as in "TQ=A".
        if (v[k] < 0 || pad > 0) return false;
      }
    }
    const uint32_t n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    out->push_back(static_cast<uint8_t>(n >> 16));
    // One pad character drops the lowest byte, two drop the lower two.
    if (pad < 2) out->push_back(static_cast<uint8_t>(n >> 8));
    if (pad < 1) out->push_back(static_cast<uint8_t>(n));
  }
  return true;
}

core::Status DecodeOp(const Json& e, const std::string& w, Op* op) {
  RETURN_IF_ERROR(Obj(e, w, "an object"));
  if (!e.is_object()) return core::Status::Ok();
  // Read through a local so that an absent or null index leaves the optional empty, which stays
  // distinct from an explicit 0.
  if (const Json* i = json::Member(e, "index"); i != nullptr && !i->is_null()) {
    int64_t v = 0;
    RETURN_IF_ERROR(json::ReadInt64(e, "index", w + ".index", &v));
    op->Index = v;
  }
  RETURN_IF_ERROR(json::ReadInt64(e, "offset", w + ".offset", &op->Offset));
  RETURN_IF_ERROR(json::ReadText(e, "area", w + ".area", &op->Area));
  RETURN_IF_ERROR(json::ReadText(e, "dataType", w + ".dataType", &op->DataType));
  RETURN_IF_ERROR(json::ReadBool(e, "single", w + ".single", &op->Single));
  RETURN_IF_ERROR(json::ReadText(e, "param", w + ".param", &op->Param));
  if (const Json* v = json::Member(e, "Value")) op->Value = *v;
  RETURN_IF_ERROR(json::ReadInt64(e, "Length", w + ".Length", &op->Length));
  if (const Json* b = json::Member(e, "ValueBytes"); b != nullptr && !b->is_null()) {
    if (!b->is_string()) return json::TypeError(*b, w + ".ValueBytes", "a base64 string");
    if (!DecodeBase64(b->get<std::string>(), &op->ValueBytes)) {
      return core::Errorf("{}.ValueBytes is not valid base64", w);
    }
  }
  return core::Status::Ok();
}

core::Status DecodeCommandObj(const Json& e, const std::string& w, Command* c) {
  RETURN_IF_ERROR(Obj(e, w, "an object"));
  if (!e.is_object()) return core::Status::Ok();
  RETURN_IF_ERROR(json::ReadText(e, "id", w + ".id", &c->Id));
  RETURN_IF_ERROR(json::ReadText(e, "name", w + ".name", &c->Name));
  // Must come before List: the callback dereferences c->Ops, and it runs only for an array, the
  // same condition tested here. It also keeps [] as an empty list, while an absent or null `ops`
  // leaves the optional unset.
  if (const Json* ops = json::Member(e, "ops"); ops != nullptr && ops->is_array()) c->Ops.emplace();
  RETURN_IF_ERROR(List(e, "ops", w + ".ops", "an array", [&](const Json& o) {
    Op op;
    RETURN_IF_ERROR(DecodeOp(o, w + ".ops", &op));
    c->Ops->push_back(std::move(op));
    return core::Status::Ok();
  }));
  if (const Json* p = json::Member(e, "params"); p != nullptr && !p->is_null()) {
    if (!p->is_object()) return json::TypeError(*p, w + ".params", "an object");
    c->Params = *p;
  }
  return core::Status::Ok();
}

core::Status Commands(const Json& obj, const std::string& w, std::vector<Command>* out) {
  return List(obj, "commands", w + ".commands", "an array", [&](const Json& e) {
    Command c;
    RETURN_IF_ERROR(DecodeCommandObj(e, w + ".commands", &c));
    out->push_back(std::move(c));
    return core::Status::Ok();
  });
}

// Reads from the outside in and returns Ok as soon as a level is null or absent, leaving the
// deeper fields at their defaults. The order of the reads settles which error is reported when a
// device has several.
core::Status DecodeDevice(const Json& e, const std::string& w, Device* d, Interner& in) {
  RETURN_IF_ERROR(Obj(e, w, "an object"));
  if (!e.is_object()) return core::Status::Ok();
  RETURN_IF_ERROR(json::ReadText(e, "id", w + ".id", &d->Id));
  RETURN_IF_ERROR(json::ReadText(e, "project", w + ".project", &d->ProjectId));
  RETURN_IF_ERROR(json::ReadText(e, "modelId", w + ".modelId", &d->ModelId));
  const Json& cfg = Sub(e, "device");
  const std::string cw = w + ".device";
  RETURN_IF_ERROR(Obj(cfg, cw, "an object"));
  if (!cfg.is_object()) return core::Status::Ok();
  RETURN_IF_ERROR(Tags(cfg, cw, &d->Config.Tags, in));
  RETURN_IF_ERROR(Commands(cfg, cw, &d->Config.Commands));
  const Json& s = Sub(cfg, "settings");
  const std::string sw = cw + ".settings";
  RETURN_IF_ERROR(Obj(s, sw, "an object"));
  if (!s.is_object()) return core::Status::Ok();
  auto& ds = d->Config.Settings;
  RETURN_IF_ERROR(json::ReadText(s, "customID", sw + ".customID", &ds.CustomId));
  RETURN_IF_ERROR(json::ReadText(s, "host", sw + ".host", &ds.Host));
  RETURN_IF_ERROR(json::ReadInt64(s, "port", sw + ".port", &ds.Port));
  RETURN_IF_ERROR(json::ReadText(s, "localHost", sw + ".localHost", &ds.LocalHost));
  RETURN_IF_ERROR(json::ReadInt64(s, "localPort", sw + ".localPort", &ds.LocalPort));
  return Timers(s, sw, &ds.Timers);
}

// The devices of the tables, decoded one by one while the document is read
// (json::ParseDetached): per devices array, the records or the first error.
class DeviceReader final : public json::ElementSink {
 public:
  DeviceReader(std::string where, Interner& in) : where_(std::move(where)), in_(in) {}

  // Holds either the devices decoded so far or the first error; on failure the devices are
  // dropped.
  struct Batch {
    std::vector<Device> devices;
    core::Status error;
  };

  // Assigns a new batch even if the address is already known, so nothing from an earlier array at
  // that address is carried over.
  void Begin(const Json* array) override { batches_[array] = Batch{}; }

  void Element(const Json* array, size_t, Json&& e) override {
    Batch& b = batches_[array];
    if (!b.error.ok()) return;  // the decode of this list has failed already
    Device dev;
    if (auto st = DecodeDevice(e, where_, &dev, in_); !st.ok()) {
      // Element has no return value, so the error is parked here until DecodeModel reaches this
      // array. That way an error in an earlier part of the document, such as the instance name, is
      // still the one reported.
      b.error = std::move(st);
      b.devices.clear();
      return;
    }
    b.devices.push_back(std::move(dev));
  }

  // What was read for the devices array `array`, or nullptr when it was not
  // read while parsing.
  Batch* Find(const Json* array) {
    auto it = batches_.find(array);
    return it == batches_.end() ? nullptr : &it->second;
  }

 private:
  const std::string where_;
  // Borrowed, so the interner has to outlive the reader.
  Interner& in_;
  std::unordered_map<const Json*, Batch> batches_;
};

core::Status DecodeModel(const Json& e, const std::string& w, Model* m, Interner& in, DeviceReader& reader) {
  RETURN_IF_ERROR(Obj(e, w, "an object"));
  if (!e.is_object()) return core::Status::Ok();
  RETURN_IF_ERROR(json::ReadText(e, "id", w + ".id", &m->Id));
  RETURN_IF_ERROR(json::ReadText(e, "project", w + ".project", &m->ProjectId));
  const Json& cfg = Sub(e, "device");
  const std::string cw = w + ".device";
  RETURN_IF_ERROR(Obj(cfg, cw, "an object"));
  if (cfg.is_object()) {
    RETURN_IF_ERROR(Tags(cfg, cw, &m->Config.Tags, in));
    RETURN_IF_ERROR(Commands(cfg, cw, &m->Config.Commands));
    const Json& s = Sub(cfg, "settings");
    const std::string sw = cw + ".settings";
    RETURN_IF_ERROR(Obj(s, sw, "an object"));
    if (s.is_object()) {
      auto& st = m->Config.Settings;
      RETURN_IF_ERROR(json::ReadText(s, "localHost", sw + ".localHost", &st.LocalHost));
      RETURN_IF_ERROR(json::ReadInt64(s, "localPort", sw + ".localPort", &st.LocalPort));
      RETURN_IF_ERROR(json::ReadText(s, "commandHandler", sw + ".commandHandler", &st.CommandScript));
      RETURN_IF_ERROR(Timers(s, sw, &st.Timers));
    }
  }
  // Any other type falls through to List below, which accepts null or absence and reports the rest
  // as a type error.
  if (const Json* list = json::Member(e, "devices"); list != nullptr && list->is_array()) {
    if (DeviceReader::Batch* b = reader.Find(list)) {
      if (!b->error.ok()) return b->error;
      // Empties the batch, so a second lookup of the same array would find no devices; this is why
      // Finish may run just once.
      m->Devices = std::move(b->devices);
      return core::Status::Ok();
    }
  }
  // Arrays the reader has no batch for are decoded from the tree here, with the same error path
  // the reader uses.
  return List(e, "devices", w + ".devices", "an array", [&](const Json& d) {
    Device dev;
    RETURN_IF_ERROR(DecodeDevice(d, w + ".devices", &dev, in));
    m->Devices.push_back(std::move(dev));
    return core::Status::Ok();
  });
}

// The JSON library reports bad syntax by throwing; the exception is turned into a status here so
// that callers deal with one kind of failure.
core::Result<Json> Parse(std::string_view text) {
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const std::exception& e) {
    return core::Errorf("invalid JSON: {}", e.what());
  }
}

// Whitespace alone counts as unset, so such a value in a table or device gives way to the
// inherited one.
bool Blank(const std::string& s) { return core::TrimSpace(s).empty(); }

// A device's effective tags: its own, in order, then each table tag whose id
// is not among them yet. Devices of one table that get the same records get
// one list (`merged`, which starts with the table's own list).
TagList MergeTags(const TagList& own, const TagList& table, std::unordered_map<size_t, std::vector<TagList>>* merged) {
  // A device without tags of its own takes the table's list object itself, with no copy.
  if (own.empty()) return table;
  if (own.shares(table)) return own;  // every table tag is present already
  // The views point into ID strings owned by the records of `own` and `table`, which both outlive
  // this set.
  std::unordered_set<std::string_view> ids;
  ids.reserve(own.size() + table.size());
  for (const TagPtr& t : own) ids.insert(t->ID);
  std::vector<TagPtr> tags;
  for (const TagPtr& t : table) {
    // Filters out ids the device has already and also repeats within the table. With own [a, b]
    // and table [b, c], b is skipped and c is added, giving [a, b, c].
    if (!ids.insert(t->ID).second) continue;
    // The device's tags are copied only when the first missing table tag turns up. Since `own` is
    // not empty here, an empty `tags` after the loop means that nothing was added.
    if (tags.empty()) {
      tags.reserve(own.size() + table.size());
      tags = own.items();
    }
    tags.push_back(t);
  }
  const std::vector<TagPtr>& result = tags.empty() ? own.items() : tags;
  // Looks for an equal list made for an earlier device before storing a new one. `result` may
  // refer to `tags`, so it must not be used after the move below.
  auto& bucket = (*merged)[PointerHash(result)];
  for (const TagList& seen : bucket) {
    if (seen.items() == result) return seen;
  }
  bucket.push_back(tags.empty() ? own : TagList(std::move(tags)));
  return bucket.back();
}

}  // namespace

struct InstanceDecoder::State {
  // Declared before the reader, which keeps a reference to it: members are built in this order and
  // destroyed in reverse.
  Interner in;
  DeviceReader reader{"DriverInstance.tables.devices", in};
};

// The constructor and destructor are defined here because unique_ptr needs the complete State type
// to delete it, and the header only declares it.
InstanceDecoder::InstanceDecoder() : state_(std::make_unique<State>()) {}
InstanceDecoder::~InstanceDecoder() = default;

void InstanceDecoder::Begin(const Json* array) { state_->reader.Begin(array); }

void InstanceDecoder::Element(const Json* array, size_t index, Json&& element) {
  state_->reader.Element(array, index, std::move(element));
}

core::Result<DriverInstance> InstanceDecoder::Finish(const Json& j) {
  // The devices (most of a large document) were decoded while the text was
  // read and never held as a tree; the rest is decoded from the tree in the
  // usual order, so the first error reported is the same as for a whole tree.
  const std::string w = "DriverInstance";
  // The same interner the devices went through, so a table tag equal to a device tag resolves to
  // the same record. MergeTags gains from this when it checks for shared lists.
  Interner& in = state_->in;
  DeviceReader& reader = state_->reader;
  RETURN_IF_ERROR(Obj(j, w, "an object"));
  DriverInstance d;
  // A null document is accepted and yields an instance with default values.
  if (!j.is_object()) return d;
  RETURN_IF_ERROR(json::ReadText(j, "id", w + ".id", &d.ID));
  RETURN_IF_ERROR(json::ReadText(j, "name", w + ".name", &d.Name));
  RETURN_IF_ERROR(json::ReadText(j, "driverType", w + ".driverType", &d.DriverType));
  const Json& cfg = Sub(j, "device");
  RETURN_IF_ERROR(Obj(cfg, w + ".device", "an object"));
  if (cfg.is_object()) {
    const Json& s = Sub(cfg, "settings");
    const std::string sw = w + ".device.settings";
    RETURN_IF_ERROR(Obj(s, sw, "an object"));
    if (s.is_object()) {
      auto& st = d.Config.Settings;
      RETURN_IF_ERROR(json::ReadText(s, "localHost", sw + ".localHost", &st.LocalHost));
      RETURN_IF_ERROR(json::ReadInt64(s, "localPort", sw + ".localPort", &st.LocalPort));
      RETURN_IF_ERROR(json::ReadInt64(s, "writeTimeout", sw + ".writeTimeout", &st.WriteTimeout));
      RETURN_IF_ERROR(json::ReadText(s, "parseHandler", sw + ".parseHandler", &st.ParseScript));
      RETURN_IF_ERROR(json::ReadText(s, "commandHandler", sw + ".commandHandler", &st.CommandScript));
      RETURN_IF_ERROR(Timers(s, sw, &st.Timers));
    }
  }
  RETURN_IF_ERROR(List(j, "tables", w + ".tables", "an array", [&](const Json& e) {
    Model m;
    RETURN_IF_ERROR(DecodeModel(e, w + ".tables", &m, in, reader));
    d.Models.push_back(std::move(m));
    return core::Status::Ok();
  }));
  return d;
}

core::Result<DriverInstance> DecodeInstance(std::string_view text) {
  InstanceDecoder decoder;
  // The decoder's batches are keyed by the addresses of array nodes in this tree, so Finish has to
  // be given the parsed document itself. A copy would have other addresses and the lookups would
  // miss.
  auto doc = json::ParseDetached(text, {"tables", "devices"}, decoder);
  if (!doc.ok()) return core::Errorf("invalid JSON: {}", doc.status().message());
  return decoder.Finish(*doc);
}

core::Result<Command> DecodeCommand(std::string_view text) {
  ASSIGN_OR_RETURN(const auto doc, Parse(text));
  Command c;
  // The text "null" passes and gives a default command, with no ops and null params.
  RETURN_IF_ERROR(DecodeCommandObj(doc, "Command", &c));
  return c;
}

std::string EncodeCommand(const Command& c) {
  static constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out = "{\"id\":";
  json::AppendString(out, c.Id);
  out += ",\"name\":";
  json::AppendString(out, c.Name);
  out += ",\"ops\":";
  // Keeps unset ops apart from an empty list: the first is written as null, the second as [],
  // matching what DecodeCommandObj reads back.
  if (!c.Ops) {
    out += "null";
  } else {
    out.push_back('[');
    for (size_t i = 0; i < c.Ops->size(); ++i) {
      const Op& o = (*c.Ops)[i];
      if (i > 0) out.push_back(',');
      out += "{\"index\":";
      out += o.Index ? std::to_string(*o.Index) : "null";
      out += fmt::format(",\"offset\":{},\"area\":", o.Offset);
      json::AppendString(out, o.Area);
      out += ",\"dataType\":";
      json::AppendString(out, o.DataType);
      out += o.Single ? ",\"single\":true,\"param\":" : ",\"single\":false,\"param\":";
      json::AppendString(out, o.Param);
      out += ",\"Value\":";
      if (!json::AppendValue(out, o.Value)) out += "null";
      out += fmt::format(",\"Length\":{},\"ValueBytes\":", o.Length);
      // No bytes are written as null, which DecodeOp reads back as an empty vector. A decoded ""
      // therefore comes out as null.
      if (o.ValueBytes.empty()) {
        out += "null";
      } else {
        out.push_back('"');
        const auto& b = o.ValueBytes;
        for (size_t k = 0; k < b.size(); k += 3) {
          // Packs three bytes into 24 bits, with zero for those past the end, and cuts them into
          // four 6-bit indexes. The bytes 4D 61 give 0x4D6100, so the indexes are 19, 22 and 4,
          // and '=' replaces the last: "TWE=".
          const uint32_t n =
              (b[k] << 16) | ((k + 1 < b.size() ? b[k + 1] : 0) << 8) | (k + 2 < b.size() ? b[k + 2] : 0);
          out.push_back(kB64[(n >> 18) & 63]);
          out.push_back(kB64[(n >> 12) & 63]);
          out.push_back(k + 1 < b.size() ? kB64[(n >> 6) & 63] : '=');
          out.push_back(k + 2 < b.size() ? kB64[n & 63] : '=');
        }
        out.push_back('"');
      }
      out.push_back('}');
    }
    out.push_back(']');
  }
  out += ",\"params\":";
  if (!json::AppendValue(out, c.Params)) out += "null";
  out.push_back('}');
  return out;
}

// Settings are resolved in two steps: the table's gaps are filled from the instance, then each
// device's gaps from that result. The instance thus reaches a device only through `s`, which must
// be complete before the device loop starts.
Model mergeConfig(const InstanceConfig& instance, const Model& table) {
  const InstanceSettings& is = instance.Settings;
  Model out;
  out.Id = table.Id;
  out.ProjectId = table.ProjectId;
  out.Config.Tags = table.Config.Tags;
  out.Config.Commands = table.Config.Commands;
  Settings s = table.Config.Settings;
  // An inherited script is trimmed, while a table's own non-blank script is kept exactly as
  // written.
  if (Blank(s.CommandScript)) s.CommandScript = std::string(core::TrimSpace(is.CommandScript));
  if (Blank(s.LocalHost)) s.LocalHost = is.LocalHost;
  // Zero or less means unset for the table, and a negative instance port is not inherited. Table 0
  // with instance 9000 gives 9000; table -1 with instance -5 stays -1.
  if (s.LocalPort <= 0 && is.LocalPort >= 0) s.LocalPort = is.LocalPort;
  if (s.Timers.empty()) s.Timers = is.Timers;
  out.Config.Settings = s;

  // Devices of the table whose effective tags are equal share one list.
  std::unordered_map<size_t, std::vector<TagList>> merged;
  // Seeds the lookup with the table's own list, so a device whose merged tags equal it gets that
  // list instead of a new one.
  if (!table.Config.Tags.empty()) merged[PointerHash(table.Config.Tags.items())].push_back(table.Config.Tags);
  out.Devices.reserve(table.Devices.size());
  for (const Device& d : table.Devices) {
    Device n;
    n.Id = d.Id;
    // The project and model ids come from the table that holds the device; the values in the
    // device's own record are not used.
    n.ProjectId = table.ProjectId;
    n.ModelId = table.Id;
    n.Config.Tags = MergeTags(d.Config.Tags, table.Config.Tags, &merged);
    // Commands are not inherited: the device keeps its own, and the table's stay on the table.
    n.Config.Commands = d.Config.Commands;
    const DeviceSettings& ds = d.Config.Settings;
    n.Config.Settings.CustomId = std::string(core::TrimSpace(ds.CustomId));
    // A blank custom id falls back to the device id, so the field is empty only if the id is empty
    // too.
    if (n.Config.Settings.CustomId.empty()) n.Config.Settings.CustomId = d.Id;
    n.Config.Settings.Host = ds.Host;
    n.Config.Settings.Port = ds.Port;
    // Timers are replaced as a whole, not combined: one timer on the device hides the full
    // inherited list.
    n.Config.Settings.Timers = ds.Timers.empty() ? s.Timers : ds.Timers;
    n.Config.Settings.LocalHost = Blank(ds.LocalHost) ? s.LocalHost : ds.LocalHost;
    n.Config.Settings.LocalPort = ds.LocalPort > 0 ? ds.LocalPort : s.LocalPort;
    out.Devices.push_back(std::move(n));
  }
  return out;
}

std::string DeviceKey(const std::string& table, const std::string& device) { return table + "#" + device; }

}  // namespace model
