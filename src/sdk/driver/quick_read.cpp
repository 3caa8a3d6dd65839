#include "sdk/driver/quick_read.h"

#include <simdjson.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "json/decode.h"

namespace sdk {
namespace {

namespace od = simdjson::ondemand;

// Deeper nesting is left to the full read, which follows any depth.
constexpr int kMaxDepth = 256;

// Among the spellings of `name` met in one object, the member the full read
// takes (json::Member on the parsed object, whose members are kept sorted by
// name): the exact spelling if present, else the spelling first in byte
// order; a repeated spelling's later value replaces the earlier. A null value
// is held as nullopt: absent.
template <typename T>
class Pick {
 public:
  explicit Pick(std::string_view name) : name_(name) {}

  bool Matches(std::string_view key) const { return json::EqualFold(key, name_); }

  void Offer(std::string_view key, std::optional<T> value) {
    if (seen_ && key != name_ && (key_ == name_ || key > key_)) return;
    key_.assign(key);
    value_ = std::move(value);
    seen_ = true;
  }

  std::optional<T>& value() { return value_; }

 private:
  const std::string_view name_;
  bool seen_ = false;
  std::string key_;
  std::optional<T> value_;
};

bool Failed(simdjson::error_code e) { return e != simdjson::SUCCESS; }

// A member's name. Names without escapes are taken from the text as they
// are (the parser's first pass has checked their bytes); others are decoded,
// which checks their escapes.
bool Key(od::field& f, std::string_view* key) {
  const char* begin = f.key().raw();  // just after the opening quote
  const char* p = begin;
  while (*p != '"' && *p != '\\') ++p;
  if (*p == '"') {
    *key = std::string_view(begin, static_cast<size_t>(p - begin));
    return true;
  }
  return !Failed(f.unescaped_key().get(*key));
}

// Checks a value that is not read: every scalar is parsed as the full read
// would parse it, so that nothing the full read refuses passes here.
bool Check(od::value v, int depth) {
  if (depth > kMaxDepth) return false;
  od::json_type type;
  if (Failed(v.type().get(type))) return false;
  switch (type) {
    case od::json_type::object: {
      od::object obj;
      if (Failed(v.get_object().get(obj))) return false;
      for (auto member : obj) {
        od::field f;
        std::string_view key;
        if (Failed(std::move(member).get(f)) || !Key(f, &key) || !Check(f.value(), depth + 1)) return false;
      }
      return true;
    }
    case od::json_type::array: {
      od::array arr;
      if (Failed(v.get_array().get(arr))) return false;
      for (auto element : arr) {
        if (Failed(element.error()) || !Check(element.value_unsafe(), depth + 1)) return false;
      }
      return true;
    }
    case od::json_type::string: {
      // The token runs from the opening quote to the next structural
      // character: the text, its closing quote, maybe white space.
      const std::string_view token = v.raw_json_token();
      if (std::memchr(token.data(), '\\', token.size()) == nullptr) {
        od::raw_json_string raw;
        return !Failed(v.get_raw_json_string().get(raw));
      }
      std::string_view text;
      return !Failed(v.get_string().get(text));
    }
    case od::json_type::number: {
      // Numbers beyond a double's range fail here as in the full read.
      double d;
      return !Failed(v.get_double().get(d));
    }
    case od::json_type::boolean: {
      bool b;
      return !Failed(v.get_bool().get(b));
    }
    case od::json_type::null: {
      bool is_null = false;
      return !Failed(v.is_null().get(is_null)) && is_null;
    }
  }
  return false;
}

// True for null (consumed); false for any other value (left as it is).
bool TakeNull(od::value& v, od::json_type type) {
  if (type != od::json_type::null) return false;
  bool is_null = false;
  return !Failed(v.is_null().get(is_null)) && is_null;
}

// A text member: a string, or null (nullopt).
bool ReadText(od::value v, std::optional<std::string>* out) {
  od::json_type type;
  if (Failed(v.type().get(type))) return false;
  if (TakeNull(v, type)) {
    out->reset();
    return true;
  }
  std::string_view text;
  if (type != od::json_type::string || Failed(v.get_string().get(text))) return false;
  out->emplace(text);
  return true;
}

bool ReadBool(od::value v, std::optional<bool>* out) {
  od::json_type type;
  if (Failed(v.type().get(type))) return false;
  if (TakeNull(v, type)) {
    out->reset();
    return true;
  }
  bool b;
  if (type != od::json_type::boolean || Failed(v.get_bool().get(b))) return false;
  *out = b;
  return true;
}

// An object, each member handed to `on_member` with its name.
template <typename OnMember>
bool ReadObject(od::value v, int depth, OnMember on_member) {
  if (depth > kMaxDepth) return false;
  od::object obj;
  if (Failed(v.get_object().get(obj))) return false;
  for (auto member : obj) {
    od::field f;
    std::string_view key;
    if (Failed(std::move(member).get(f)) || !Key(f, &key) || !on_member(key, f.value())) return false;
  }
  return true;
}

// An array of objects or null (nullopt), each element read by `read`.
template <typename T, typename ReadElement>
bool ReadList(od::value v, int depth, std::optional<std::vector<T>>* out, ReadElement read) {
  od::json_type type;
  if (Failed(v.type().get(type))) return false;
  if (TakeNull(v, type)) {
    out->reset();
    return true;
  }
  od::array arr;
  if (type != od::json_type::array || Failed(v.get_array().get(arr))) return false;
  std::vector<T> items;
  for (auto element : arr) {
    if (Failed(element.error())) return false;
    od::value& e = element.value_unsafe();
    od::json_type etype;
    if (Failed(e.type().get(etype)) || etype != od::json_type::object) return false;
    if (!read(e, depth + 1, &items.emplace_back())) return false;
  }
  *out = std::move(items);
  return true;
}

// A device: an object whose own "id" (not one nested deeper) is its id.
bool ReadDevice(od::value v, int depth, std::string* id) {
  Pick<std::string> pick("id");
  const bool ok = ReadObject(v, depth, [&](std::string_view key, od::value member) {
    if (!pick.Matches(key)) return Check(member, depth + 1);
    std::optional<std::string> text;
    if (!ReadText(member, &text)) return false;
    pick.Offer(key, std::move(text));
    return true;
  });
  if (ok && pick.value()) *id = std::move(*pick.value());
  return ok;
}

bool ReadTable(od::value v, int depth, std::pair<std::string, std::vector<std::string>>* table) {
  Pick<std::string> id("id");
  Pick<std::vector<std::string>> devices("devices");
  const bool ok = ReadObject(v, depth, [&](std::string_view key, od::value member) {
    if (id.Matches(key)) {
      std::optional<std::string> text;
      if (!ReadText(member, &text)) return false;
      id.Offer(key, std::move(text));
      return true;
    }
    if (devices.Matches(key)) {
      std::optional<std::vector<std::string>> list;
      if (!ReadList(member, depth + 1, &list, ReadDevice)) return false;
      devices.Offer(key, std::move(list));
      return true;
    }
    return Check(member, depth + 1);
  });
  if (!ok) return false;
  if (id.value()) table->first = std::move(*id.value());
  if (devices.value()) table->second = std::move(*devices.value());
  return true;
}

}  // namespace

std::optional<StartRequestInfo> QuickReadStartRequest(std::string_view config, size_t readable) {
  // The parser reads a little past the end of its input: without that room
  // in the caller's buffer it gets a copy that has it.
  std::optional<simdjson::padded_string> copy;
  simdjson::padded_string_view text;
  if (readable >= config.size() + simdjson::SIMDJSON_PADDING) {
    text = simdjson::padded_string_view(config.data(), config.size(), readable);
  } else {
    copy.emplace(config.data(), config.size());
    text = *copy;
  }
  od::parser parser;
  od::document doc;
  od::object root;
  if (Failed(parser.iterate(text).get(doc)) || Failed(doc.get_object().get(root))) return std::nullopt;
  Pick<bool> debug("debug");
  Pick<std::string> group("groupId");
  Pick<TableDevices> tables("tables");
  const std::string_view id_name = "id";
  for (auto member : root) {
    od::field f;
    std::string_view key;
    if (Failed(std::move(member).get(f)) || !Key(f, &key)) return std::nullopt;
    bool ok = true;
    if (tables.Matches(key)) {
      std::optional<TableDevices> list;
      ok = ReadList(f.value(), 2, &list, ReadTable);
      if (ok) tables.Offer(key, std::move(list));
    } else if (debug.Matches(key)) {
      std::optional<bool> b;
      ok = ReadBool(f.value(), &b);
      if (ok) debug.Offer(key, b);
    } else if (group.Matches(key)) {
      std::optional<std::string> g;
      ok = ReadText(f.value(), &g);
      if (ok) group.Offer(key, std::move(g));
    } else if (json::EqualFold(key, id_name)) {
      // Only its kind matters: every spelling must be text or null.
      std::optional<std::string> ignored;
      ok = ReadText(f.value(), &ignored);
    } else {
      ok = Check(f.value(), 2);
    }
    if (!ok) return std::nullopt;
  }
  // Nothing may follow the document: the iterator must stand past the last token.
  const char* rest = nullptr;
  if (doc.current_location().get(rest) != simdjson::OUT_OF_BOUNDS) return std::nullopt;
  StartRequestInfo out;
  out.debug = debug.value();
  if (group.value()) out.groupId = std::move(*group.value());
  if (tables.value()) out.tables = std::move(*tables.value());
  return out;
}

}  // namespace sdk
