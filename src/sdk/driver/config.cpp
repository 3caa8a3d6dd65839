/*
 * Turns command-line flags, a YAML file, environment variables and built-in defaults into one
 * typed configuration record, and prints that record on one line. Load parses the flags first
 * because they name the directory to search, then flattens the file into dotted lower-case keys.
 * Get ranks the sources for one key, and Decode passes each result to the setter in the key table,
 * gathering the errors. LoadOrExit runs this sequence once, fills the record behind Cfg, and
 * publishes the loader only when both steps succeed. Failures travel as a LoadError, whose exit
 * code ends the process.
 */
#include "sdk/driver/config.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <limits>
#include <regex>
#include <sstream>

#include "core/text.h"
#include "sdk/driver/config_flags.h"
#include "sdk/driver/config_keys.h"
#include "sdk/driver/config_links.h"

namespace sdk {
namespace {

using Kind = RawValue::Kind;

// Extensions tried for the file "config", in order; then the bare name.
constexpr const char* kExts[] = {"json", "toml", "yaml",   "yml",    "properties", "props",
                                 "prop", "hcl",  "tfvars", "dotenv", "env",        "ini"};

// Resolves a plain YAML scalar to its core-schema type.
Kind PlainKind(const std::string& s) {
  static const std::regex kInt(R"([-+]?([0-9]+|0x[0-9a-fA-F]+|0o[0-7]+))");
  static const std::regex kFloat(
      R"([-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?|[-+]?\.(inf|Inf|INF)|\.(nan|NaN|NAN))");
  if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return Kind::kNull;
  if (s == "true" || s == "True" || s == "TRUE" || s == "false" || s == "False" || s == "FALSE") {
    return Kind::kBool;
  }
  // The integer test must come before the float one, because the float pattern also accepts plain
  // digits: "12" would otherwise become a float. Both patterns must match the whole text, so "1e3"
  // is a float, "0x1F" an integer and "12ms" stays text.
  if (std::regex_match(s, kInt)) return Kind::kInt;
  if (std::regex_match(s, kFloat)) return Kind::kFloat;
  return Kind::kText;
}

RawValue FromNode(const YAML::Node& n) {
  RawValue v;
  switch (n.Type()) {
    case YAML::NodeType::Null:
    case YAML::NodeType::Undefined:
      v.kind = Kind::kNull;
      break;
    case YAML::NodeType::Scalar:
      v.text = n.Scalar();
      // yaml-cpp gives a quoted scalar the tag "!", so a quoted "8080" or "true" stays text, while
      // the same characters unquoted are resolved by PlainKind.
      v.kind = n.Tag() == "!" ? Kind::kText : PlainKind(v.text);
      if (v.kind == Kind::kBool) v.text = (v.text[0] == 't' || v.text[0] == 'T') ? "true" : "false";
      break;
    case YAML::NodeType::Sequence:
      v.kind = Kind::kList;
      // An item that is itself a list or a map becomes an empty string, so the other items keep
      // their positions.
      for (const auto& item : n) v.list.push_back(item.IsScalar() ? item.Scalar() : std::string());
      break;
    case YAML::NodeType::Map:
      // Only the kind is kept for a map. Flatten stores its children under their own keys, and
      // Decode uses the kind to check that a section really is one.
      v.kind = Kind::kMap;
      break;
  }
  return v;
}

// Writes each node, sections included, under its dotted lower-case key, and the spelling used in
// the file under the same key in `keys`. `Metrics: {Enable: true}` yields "metrics" as a map and
// "metrics.enable" as a bool, written "Metrics.Enable". Keys that differ only in case fall
// together, and the later one wins.
void Flatten(const YAML::Node& n, const std::string& prefix, const std::string& written,
             std::map<std::string, RawValue>* out, std::map<std::string, std::string>* keys) {
  for (const auto& kv : n) {
    const std::string name = kv.first.as<std::string>("");
    const std::string key = prefix + core::AsciiLower(name);
    (*out)[key] = FromNode(kv.second);
    (*keys)[key] = written + name;
    if (kv.second.IsMap()) Flatten(kv.second, key + ".", written + name + ".", out, keys);
  }
}

// Edits (insert, delete, replace, swap of neighbours) between two texts.
size_t EditDistance(std::string_view a, std::string_view b) {
  std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
  for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    for (size_t j = 1; j <= b.size(); ++j) {
      // d[i][j] is the cost of turning the first i characters of `a` into the first j of `b`; the
      // three candidates are a deletion, an insertion, and a replacement or free match.
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
      // Two neighbours in swapped order cost one edit instead of two: "enabel" against "enable"
      // takes d[4][4] + 1 = 1.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
      }
    }
  }
  return d[a.size()][b.size()];
}

// Wraps the text in a LoadError so that ExitWith can recover the exit code from a plain Status.
core::Status Fail(int code, std::string text) {
  return core::Status(std::make_shared<LoadError>(code, std::move(text)));
}

}  // namespace

std::optional<std::string> ProcessEnv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

core::Result<std::shared_ptr<const Loader>> Loader::Load(const std::vector<std::string>& args, EnvLookup env) {
  auto l = std::make_shared<Loader>();
  l->env_ = std::move(env);
  // 1. The command line.
  auto given = ParseFlags(args);
  if (!given.ok()) return Fail(2, given.status().message());
  for (const FlagDef& f : Flags()) {
    auto it = given->find(f.name);
    // The default is kept apart from the given value because they rank at opposite ends in Get: a
    // given flag beats everything, a flag's default comes last.
    l->flags_[f.name] = Flag{f.key, f.def, it == given->end() ? std::nullopt : std::optional(it->second)};
  }

  // 2. Defaults.
  for (const KeyDef& k : ConfigKeys()) {
    if (k.def) l->defaults_[core::AsciiLower(k.key)] = *k.def;
  }

  // 3. The file "config" in the directory named by --config.
  const Flag& dir_flag = l->flags_["config"];
  // The directory comes from the flag or its default alone; the environment is not consulted here,
  // unlike for keys read through Get.
  const std::string dir = dir_flag.given.value_or(dir_flag.def);
  auto is_file = [](const std::string& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
  };
  // The first match wins, so config.json hides a config.yaml beside it. The extension only affects
  // this search: the content is parsed as YAML in every case.
  for (const char* ext : kExts) {
    const std::string p = (std::filesystem::path(dir) / (std::string("config.") + ext)).string();
    if (is_file(p)) {
      l->file_ = p;
      break;
    }
  }
  if (l->file_.empty()) {
    const std::string p = (std::filesystem::path(dir) / "config").string();
    if (is_file(p)) l->file_ = p;
  }
  if (l->file_.empty()) {
    std::error_code ec;
    // The error_code overload does not throw; if the path cannot be made absolute, the message
    // shows the directory as it was given.
    const auto abs = std::filesystem::absolute(dir, ec);
    return Fail(
        1, fmt::format("读取配置错误, no file named \"config\" in {}", ec ? dir : abs.lexically_normal().string()));
  }
  std::ifstream in(l->file_, std::ios::binary);
  if (!in) {
    return Fail(1, fmt::format("读取配置错误, open {}: {}", l->file_, std::strerror(errno)));
  }
  std::stringstream content;
  content << in.rdbuf();
  if (in.bad()) {
    return Fail(1, fmt::format("读取配置错误, read {}: {}", l->file_, std::strerror(errno)));
  }
  try {
    const YAML::Node root = YAML::Load(content.str());
    if (root.IsMap()) {
      Flatten(root, "", "", &l->file_values_, &l->file_keys_);
    } else if (!root.IsNull()) {
      // An empty file parses to a null root and is accepted as having no keys; a top-level list or
      // scalar is refused, since it has no keys to flatten.
      return Fail(1, "读取配置错误, " + l->file_ + ": the top level is not a section of keys");
    }
  } catch (const YAML::Exception& e) {
    if (e.mark.is_null()) return Fail(1, fmt::format("读取配置错误, {}: {}", l->file_, e.msg));
    // yaml-cpp counts lines and columns from zero, hence the + 1 for the reader.
    return Fail(1, fmt::format("读取配置错误, {}: line {}, column {}: {}", l->file_, e.mark.line + 1, e.mark.column + 1,
                               e.msg));
  }
  return std::shared_ptr<const Loader>(std::move(l));
}

bool Loader::Known(const std::string& key) const {
  if (defaults_.count(key) != 0 || file_values_.count(key) != 0) return true;
  // flags_ is indexed by flag name, so finding a configuration key means scanning the bound keys.
  for (const auto& [name, f] : flags_) {
    if (f.key == key) return true;
  }
  return false;
}

bool Loader::Given(const std::string& key) const {
  for (const auto& [name, f] : flags_) {
    if (f.key == key && f.given) return true;
  }
  if (env_) {
    if (auto e = env_(core::AsciiUpper(key)); e && !e->empty()) return true;
  }
  auto it = file_values_.find(key);
  // A key written with no value is null and counts as not given, matching Get, which passes over
  // it to the default.
  return it != file_values_.end() && it->second.kind != Kind::kNull;
}

const RawValue* Loader::FileValue(const std::string& key) const {
  auto it = file_values_.find(key);
  return it == file_values_.end() ? nullptr : &it->second;
}

std::string UnknownKeyText(const UnknownKey& k) {
  if (k.suggestion.empty()) return fmt::format("unknown key {}", k.key);
  return fmt::format("unknown key {}; did you mean {}?", k.key, k.suggestion);
}

std::vector<UnknownKey> Loader::UnknownKeys() const {
  std::map<std::string, std::string> known;  // lower case -> as the table spells it
  for (const KeyDef& k : ConfigKeys()) known[core::AsciiLower(k.key)] = k.key;
  std::vector<UnknownKey> out;
  std::string branch;  // the last unknown key reported: its keys are not
  for (const auto& [key, written] : file_keys_) {
    if (known.count(key) != 0) continue;
    if (!branch.empty() && key.rfind(branch + ".", 0) == 0) continue;
    branch = key;
    UnknownKey u{written, ""};
    // The closest known key, when it is close: a typo or two, or one in five letters.
    size_t best = std::max<size_t>(2, key.size() / 5) + 1;
    for (const auto& [lower, spelt] : known) {
      const size_t d = EditDistance(key, lower);
      // `best` starts one above the limit, so only distances within it qualify: a 14-character key
      // allows 2 edits, a 20-character key 4. "metrics.enabel" is 1 edit from "metrics.enable" and
      // gets that suggestion. On a tie the first key in sorted order stays.
      if (d < best) {
        best = d;
        u.suggestion = spelt;
      }
    }
    out.push_back(std::move(u));
  }
  return out;
}

// Expects a lower-case key, as the maps are keyed that way; the environment name is derived from
// it, "metrics.enable" becoming METRICS.ENABLE. Values from flags and the environment are always
// text, whereas those from the file carry the kind FromNode found.
std::optional<RawValue> Loader::Get(const std::string& key) const {
  const Flag* bound = nullptr;
  for (const auto& [name, f] : flags_) {
    if (f.key == key) bound = &f;
  }
  if (bound != nullptr && bound->given) return RawValue::Text(*bound->given);
  if (env_) {
    if (auto e = env_(core::AsciiUpper(key)); e && !e->empty()) return RawValue::Text(*e);
  }
  if (auto it = file_values_.find(key); it != file_values_.end() && it->second.kind != Kind::kNull) {
    return it->second;
  }
  if (auto it = defaults_.find(key); it != defaults_.end()) return it->second;
  if (bound != nullptr) return RawValue::Text(bound->def);
  return std::nullopt;
}

// Lowers the key itself, unlike Get. A result of 0 does not tell a configured 0 from an absent or
// unconvertible value.
uint16_t Loader::GetUint16(const std::string& key) const {
  auto v = Get(core::AsciiLower(key));
  if (!v) return 0;
  auto n = ToUint64(*v, key, 65535);
  return n.ok() ? static_cast<uint16_t>(*n) : 0;
}

// Goes through the whole table before failing, so one run reports every bad value. Settings that
// decoded properly are already in `c` even when the result is a failure.
core::Status Loader::Decode(Config* c) const {
  std::vector<std::string> errs;
  for (const KeyDef& k : ConfigKeys()) {
    const std::string key = core::AsciiLower(k.key);
    if (k.section) {
      const RawValue* raw = FileValue(key);
      // A section has no value of its own to decode, only a shape: `metrics: 5` is an error, while
      // a section left empty is accepted.
      if (raw != nullptr && raw->kind != Kind::kMap && raw->kind != Kind::kNull) {
        errs.push_back(fmt::format("'{}' should be a section of keys, not {}", k.key, KindName(raw->kind)));
      }
      continue;
    }
    if (!k.set || !Known(key)) continue;
    // A key can be known and still have no value, for instance when it is null in the file and has
    // no default; the setter then receives nullopt.
    if (auto st = k.set(*c, Get(key), key); !st.ok()) errs.push_back(st.message());
  }
  // Secrets from their files and the certificates of the links in use, once
  // every value has its type.
  if (errs.empty()) {
    LinkSources sources;
    sources.env = env_;
    sources.given = [this](const std::string& key) { return Given(core::AsciiLower(key)); };
    errs = FinishLinks(*c, sources);
  }
  if (errs.empty()) return core::Status::Ok();
  std::string msg =
      errs.size() == 1 ? std::string("1 value is wrong:") : fmt::format("{} values are wrong:", errs.size());
  for (const auto& e : errs) msg += "\n* " + e;
  return Fail(1, "配置解析错误: " + msg);
}

std::string FormatConfig(const Config& c) {
  // Nested as the record is: "{A:1 B:{C:2 D:3} E:4}".
  std::string out = "{";
  std::vector<std::string_view> open;  // the sections the text is inside
  bool fresh = true;                   // nothing written yet at this depth
  for (const KeyDef& k : ConfigKeys()) {
    if (!k.show) continue;
    std::vector<std::string_view> path;
    for (std::string_view rest = k.shown;;) {
      const size_t dot = rest.find('.');
      path.push_back(rest.substr(0, dot));
      if (dot == std::string_view::npos) break;
      rest.remove_prefix(dot + 1);
    }
    const std::string_view leaf = path.back();
    path.pop_back();
    // Sections shared with the previous key stay open, and only the rest are closed or opened.
    // With paths A, B.C, B.D and E, D shares B and needs no new brace, while E shares nothing and
    // closes it. Keys of one section must therefore be adjacent in the table, or the section is
    // printed twice.
    size_t common = 0;
    while (common < open.size() && common < path.size() && open[common] == path[common]) ++common;
    for (; open.size() > common; open.pop_back()) out += '}';
    if (out.back() == '}') fresh = false;
    for (size_t i = common; i < path.size(); ++i) {
      if (!fresh) out += ' ';
      out += fmt::format("{}:{{", path[i]);
      open.push_back(path[i]);
      fresh = true;
    }
    if (!fresh) out += ' ';
    out += fmt::format("{}:{}", leaf, k.show(c));
    fresh = false;
  }
  for (; !open.empty(); open.pop_back()) out += '}';
  return out + "}";
}

Config& Cfg() {
  static Config cfg;
  return cfg;
}

namespace {
std::shared_ptr<const Loader>& LoaderSlot() {
  static std::shared_ptr<const Loader> l;
  return l;
}

// "2006/01/02 15:04:05 " like the standard logger's prefix.
std::string StampNow() {
  const time_t t = std::time(nullptr);
  struct tm tm {};
  ::localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
  return buf;
}

// Exit code 2 carries usage text and is printed bare; other failures get a time stamp. A status
// that is not a LoadError exits with 1.
[[noreturn]] void ExitWith(const core::Status& st) {
  const LoadError* le = st.As<LoadError>();
  const int code = le != nullptr ? le->exit_code : 1;
  if (code == 2) {
    std::cerr << st.message();  // usage
  } else {
    std::cerr << StampNow() << st.message() << std::endl;
  }
  std::cerr.flush();
  std::exit(code);
}
}  // namespace

// Valid only after LoadOrExit has returned; until then the slot holds a null pointer.
const Loader& CfgLoader() { return *LoaderSlot(); }

void LoadOrExit(int argc, char** argv) {
  // Skips the program name, and with an argc of 0 yields an empty list instead of starting past
  // the end.
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto l = Loader::Load(args, ProcessEnv);
  if (!l.ok()) ExitWith(l.status());
  if (auto st = (*l)->Decode(&Cfg()); !st.ok()) ExitWith(st);
  LoaderSlot() = *l;
}

}  // namespace sdk
