#include "sdk/driver/config.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <algorithm>
#include <climits>
#include <cstring>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <limits>
#include <regex>
#include <sstream>

#include "core/text.h"

namespace sdk {
namespace {

using Kind = RawValue::Kind;

RawValue Text(std::string s) { return {Kind::kText, std::move(s), {}}; }
RawValue Int(int64_t v) { return {Kind::kInt, std::to_string(v), {}}; }

// Built-in defaults. The broker and driver-manager host names are the names the
// deployment resolves. Passwords have no built-in value: they come from the
// configuration file (etc/config.yaml ships the deployment's default) or the
// environment; the empty default keeps the keys known to the environment look-up.
std::map<std::string, RawValue> Defaults() {
  std::map<std::string, RawValue> d;
  d["log.level"] = Int(4);
  d["log.format"] = Text("json");
  d["log.output"] = Text("stdout");
  d["mq.type"] = Text("mqtt");
  d["mq.timeout"] = Text("60s");
  d["mq.mqtt.host"] = Text("mqtt");
  d["mq.mqtt.port"] = Int(1883);
  d["mq.mqtt.username"] = Text("admin");
  d["mq.mqtt.password"] = Text("");
  d["mq.mqtt.keepalive"] = Int(60);
  d["mq.mqtt.connecttimeout"] = Int(20);
  d["mq.mqtt.protocolversion"] = Int(4);
  d["mq.rabbit.host"] = Text("rabbitmq");
  d["mq.rabbit.port"] = Int(5672);
  d["mq.rabbit.username"] = Text("admin");
  d["mq.rabbit.password"] = Text("");
  // The program's own messages go to this exchange; amq.topic exists in every vhost.
  d["mq.rabbit.exchange"] = Text("amq.topic");
  d["mq.kafka.brokers"] = RawValue{Kind::kList, "", {"kafka:9092"}};
  d["mq.buffer.memory"] = Int(100000);
  d["mq.buffer.memorylimit"] = Int(64);
  d["mq.buffer.dir"] = Text("");
  d["mq.buffer.disk"] = Int(1024);
  d["mq.buffer.fsync"] = Text("1s");
  d["mq.reconnect.max"] = Text("5s");
  d["drivergrpc.host"] = Text("driver-manager");
  d["drivergrpc.port"] = Int(9224);
  d["drivergrpc.health.requesttime"] = Text("10s");
  d["drivergrpc.health.retry"] = Int(3);
  d["drivergrpc.waittime"] = Text("5s");
  d["drivergrpc.timeout"] = Text("600s");
  d["drivergrpc.limit"] = Int(100);
  d["drivergrpc.maxrequests"] = Int(64);
  d["script.parsetimeout"] = Text("1s");
  d["script.timertimeout"] = Text("60s");
  d["script.memorylimit"] = Int(128);
  d["script.stacksize"] = Int(1024);
  d["script.moduleroot"] = Text("");
  d["metrics.enable"] = RawValue{Kind::kBool, "false", {}};
  d["metrics.host"] = Text("127.0.0.1");
  d["metrics.port"] = Int(9110);
  return d;
}

struct FlagDef {
  const char* name;
  const char* key;  // bound configuration key ("" = unbound)
  const char* def;
  const char* help;
};
constexpr FlagDef kFlags[] = {
    {"config", "", "./etc/", "配置文件"},
    {"groupId", "groupid", "", "组id"},
    {"project", "project", "default", "项目id"},
    {"serviceId", "serviceid", "", "服务id"},
};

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
      v.kind = n.Tag() == "!" ? Kind::kText : PlainKind(v.text);
      if (v.kind == Kind::kBool) v.text = (v.text[0] == 't' || v.text[0] == 'T') ? "true" : "false";
      break;
    case YAML::NodeType::Sequence:
      v.kind = Kind::kList;
      for (const auto& item : n) v.list.push_back(item.IsScalar() ? item.Scalar() : std::string());
      break;
    case YAML::NodeType::Map:
      v.kind = Kind::kMap;
      break;
  }
  return v;
}

void Flatten(const YAML::Node& n, const std::string& prefix, std::map<std::string, RawValue>* out) {
  for (const auto& kv : n) {
    const std::string key = prefix + core::AsciiLower(kv.first.as<std::string>(""));
    (*out)[key] = FromNode(kv.second);
    if (kv.second.IsMap()) Flatten(kv.second, key + ".", out);
  }
}

const char* KindName(Kind k) {
  switch (k) {
    case Kind::kNull: return "nothing";
    case Kind::kText: return "a text";
    case Kind::kInt: return "an integer";
    case Kind::kFloat: return "a number";
    case Kind::kBool: return "true or false";
    case Kind::kList: return "a list";
    case Kind::kMap: return "a section";
  }
  return "";
}

// ---- conversions with weak typing: numbers from text, text from numbers ----

core::Status Unconvertible(const std::string& key, const char* want, Kind got) {
  return core::Errorf("'{}' should be {}, not {}", key, want, KindName(got));
}

// Parses an integer written in decimal, 0x hexadecimal, 0o/leading-0 octal or 0b binary.
bool ParseInteger(std::string_view s, __int128* out) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    s.remove_prefix(2);
  } else if (s.size() > 2 && s[0] == '0' && (s[1] == 'o' || s[1] == 'O')) {
    base = 8;
    s.remove_prefix(2);
  } else if (s.size() > 2 && s[0] == '0' && (s[1] == 'b' || s[1] == 'B')) {
    base = 2;
    s.remove_prefix(2);
  } else if (s.size() > 1 && s[0] == '0') {
    base = 8;
    s.remove_prefix(1);
  }
  if (s.empty()) return false;
  __int128 v = 0;
  for (char c : s) {
    int d = -1;
    if (c >= '0' && c <= '9') d = c - '0';
    if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    if (d < 0 || d >= base) return false;
    v = v * base + d;
    if (v > (static_cast<__int128>(1) << 64)) return false;
  }
  *out = neg ? -v : v;
  return true;
}

core::Result<__int128> ToInteger(const RawValue& v, const std::string& key, const char* want) {
  switch (v.kind) {
    case Kind::kNull:
      return static_cast<__int128>(0);
    case Kind::kBool:
      return static_cast<__int128>(v.text == "true" ? 1 : 0);
    case Kind::kFloat: {
      const double d = std::strtod(v.text.c_str(), nullptr);
      if (!(d > -9.3e18 && d < 1.85e19)) {
        return core::Errorf("'{}' should be {}: {} is out of range", key, want, v.text);
      }
      return static_cast<__int128>(d);
    }
    case Kind::kInt:
    case Kind::kText: {
      if (v.kind == Kind::kText && v.text.empty()) return static_cast<__int128>(0);
      __int128 n = 0;
      if (!ParseInteger(v.text, &n)) {
        return core::Errorf("'{}' should be {}: \"{}\" is not an integer", key, want, v.text);
      }
      return n;
    }
    default:
      return Unconvertible(key, want, v.kind);
  }
}

core::Result<int64_t> ToInt64(const RawValue& v, const std::string& key) {
  auto n = ToInteger(v, key, "an integer");
  if (!n.ok()) return n.status();
  if (*n > std::numeric_limits<int64_t>::max() || *n < std::numeric_limits<int64_t>::min()) {
    return core::Errorf("'{}' should be an integer: {} is out of range", key, v.text);
  }
  return static_cast<int64_t>(*n);
}

core::Result<uint64_t> ToUint64(const RawValue& v, const std::string& key, uint64_t max) {
  auto n = ToInteger(v, key, "a whole number");
  if (!n.ok()) return n.status();
  if (*n < 0) return core::Errorf("'{}' should be a whole number: {} is negative", key, static_cast<int64_t>(*n));
  if (*n > static_cast<__int128>(max)) {
    return core::Errorf("'{}' should be a whole number up to {}: {} is too large", key, max, v.text);
  }
  return static_cast<uint64_t>(*n);
}

core::Result<std::string> ToText(const RawValue& v, const std::string& key) {
  switch (v.kind) {
    case Kind::kNull:
      return std::string();
    case Kind::kBool:
      return std::string(v.text == "true" ? "1" : "0");
    case Kind::kText:
    case Kind::kInt:
    case Kind::kFloat:
      return v.text;
    default:
      return Unconvertible(key, "a text", v.kind);
  }
}

core::Result<bool> ToBool(const RawValue& v, const std::string& key) {
  switch (v.kind) {
    case Kind::kNull:
      return false;
    case Kind::kBool:
      return v.text == "true";
    case Kind::kInt:
    case Kind::kFloat:
      return std::strtod(v.text.c_str(), nullptr) != 0;
    case Kind::kText: {
      static const char* kTrue[] = {"1", "t", "T", "TRUE", "true", "True"};
      static const char* kFalse[] = {"0", "f", "F", "FALSE", "false", "False"};
      if (v.text.empty()) return false;
      for (const char* t : kTrue) {
        if (v.text == t) return true;
      }
      for (const char* f : kFalse) {
        if (v.text == f) return false;
      }
      return core::Errorf("'{}' should be true or false: \"{}\" is neither", key, v.text);
    }
    default:
      return Unconvertible(key, "true or false", v.kind);
  }
}

core::Result<core::Duration> ToDuration(const RawValue& v, const std::string& key) {
  switch (v.kind) {
    case Kind::kNull:
      return core::Duration(0);
    case Kind::kInt:
    case Kind::kFloat: {
      auto n = ToInt64(v, key);
      if (!n.ok()) return n.status();
      return core::Duration(*n);
    }
    case Kind::kText: {
      auto d = core::ParseDuration(v.text);
      if (!d.ok()) return core::Errorf("'{}' should be a duration: {}", key, d.status().message());
      return *d;
    }
    default:
      return Unconvertible(key, "a duration", v.kind);
  }
}

core::Result<std::vector<std::string>> ToList(const RawValue& v, const std::string& key) {
  switch (v.kind) {
    case Kind::kNull:
      return std::vector<std::string>{};
    case Kind::kList:
      return v.list;
    case Kind::kText: {
      std::vector<std::string> out;
      if (v.text.empty()) return out;
      std::string_view s = v.text;
      for (;;) {
        const size_t at = s.find(',');
        out.emplace_back(s.substr(0, at));
        if (at == std::string_view::npos) break;
        s.remove_prefix(at + 1);
      }
      return out;
    }
    case Kind::kInt:
    case Kind::kFloat:
    case Kind::kBool:
      return std::vector<std::string>{v.text};
    default:
      return Unconvertible(key, "a list of texts", v.kind);
  }
}

core::Status Fail(int code, std::string text) {
  return core::Status(std::make_shared<LoadError>(code, std::move(text)));
}

}  // namespace

std::string Usage(const std::string& program) {
  std::string out = fmt::format("usage: {} [--name value | --name=value]...\n", program);
  size_t width = 0;
  for (const FlagDef& f : kFlags) width = std::max(width, std::strlen(f.name));
  for (const FlagDef& f : kFlags) {
    std::string left = fmt::format("  --{} TEXT", f.name);
    out += fmt::format("{:<{}}{}", left, width + 12, f.help);
    if (f.def[0] != '\0') out += fmt::format(" (default: {})", f.def);
    out += '\n';
  }
  return out;
}

std::optional<std::string> ProcessEnv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

core::Result<std::shared_ptr<const Loader>> Loader::Load(const std::vector<std::string>& args,
                                                         EnvLookup env) {
  auto l = std::make_shared<Loader>();
  l->env_ = std::move(env);
  for (const FlagDef& f : kFlags) l->flags_[f.name] = Flag{f.key, f.def, std::nullopt};

  // 1. The command line: --name value or --name=value; no one-letter forms.
  const std::string usage = Usage("udp-driver");
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") break;
    if (a.size() < 2 || a[0] != '-') continue;  // a positional argument
    if (a[1] != '-') {
      if (a == "-h") return Fail(2, usage);
      return Fail(2, fmt::format("unknown option {} (options are written --name)\n{}", a, usage));
    }
    std::string name = a.substr(2);
    std::optional<std::string> value;
    if (const size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return Fail(2, fmt::format("malformed option: {}\n{}", a, usage));
    }
    auto it = l->flags_.find(name);
    if (it == l->flags_.end()) {
      if (name == "help") return Fail(2, usage);
      return Fail(2, fmt::format("unknown option: --{}\n{}", name, usage));
    }
    if (!value) {
      if (i + 1 >= args.size()) {
        return Fail(2, fmt::format("option --{} needs a value\n{}", name, usage));
      }
      value = args[++i];
    }
    it->second.given = std::move(value);
  }

  // 2. Defaults.
  l->defaults_ = Defaults();

  // 3. The file "config" in the directory named by --config.
  const Flag& dir_flag = l->flags_["config"];
  const std::string dir = dir_flag.given.value_or(dir_flag.def);
  auto is_file = [](const std::string& p) {
    struct stat st{};
    return ::stat(p.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
  };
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
    const auto abs = std::filesystem::absolute(dir, ec);
    return Fail(1, fmt::format("读取配置错误, no file named \"config\" in {}",
                               ec ? dir : abs.lexically_normal().string()));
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
      Flatten(root, "", &l->file_values_);
    } else if (!root.IsNull()) {
      return Fail(1, "读取配置错误, " + l->file_ + ": the top level is not a section of keys");
    }
  } catch (const YAML::Exception& e) {
    if (e.mark.is_null()) return Fail(1, fmt::format("读取配置错误, {}: {}", l->file_, e.msg));
    return Fail(1, fmt::format("读取配置错误, {}: line {}, column {}: {}", l->file_, e.mark.line + 1,
                               e.mark.column + 1, e.msg));
  }
  return std::shared_ptr<const Loader>(std::move(l));
}

bool Loader::Known(const std::string& key) const {
  if (defaults_.count(key) != 0 || file_values_.count(key) != 0) return true;
  for (const auto& [name, f] : flags_) {
    if (f.key == key) return true;
  }
  return false;
}

const RawValue* Loader::FileValue(const std::string& key) const {
  auto it = file_values_.find(key);
  return it == file_values_.end() ? nullptr : &it->second;
}

std::optional<RawValue> Loader::Get(const std::string& key) const {
  const Flag* bound = nullptr;
  for (const auto& [name, f] : flags_) {
    if (f.key == key) bound = &f;
  }
  if (bound != nullptr && bound->given) return Text(*bound->given);
  if (env_) {
    if (auto e = env_(core::AsciiUpper(key)); e && !e->empty()) return Text(*e);
  }
  if (auto it = file_values_.find(key); it != file_values_.end() && it->second.kind != Kind::kNull) {
    return it->second;
  }
  if (auto it = defaults_.find(key); it != defaults_.end()) return it->second;
  if (bound != nullptr) return Text(bound->def);
  return std::nullopt;
}

uint16_t Loader::GetUint16(const std::string& key) const {
  auto v = Get(core::AsciiLower(key));
  if (!v) return 0;
  auto n = ToUint64(*v, key, 65535);
  return n.ok() ? static_cast<uint16_t>(*n) : 0;
}

namespace {

// Decodes the known keys into the record, collecting every failure.
class Decoder {
 public:
  explicit Decoder(const Loader& l) : l_(l) {}

  template <class T, class Conv>
  void Field(const char* key, T* dst, Conv conv) {
    const std::string k = core::AsciiLower(key);
    if (!l_.Known(k)) return;
    const std::optional<RawValue> raw = l_.Get(k);
    if (!raw) {
      *dst = T{};
      return;
    }
    auto r = conv(*raw, k);
    if (!r.ok()) {
      errs_.push_back(r.status().message());
      return;
    }
    *dst = static_cast<T>(*r);
  }
  void Text(const char* key, std::string* dst) { Field(key, dst, ToText); }
  void I64(const char* key, int64_t* dst) { Field(key, dst, ToInt64); }
  template <class U>
  void Uint(const char* key, U* dst) {
    Field(key, dst, [](const RawValue& v, const std::string& k) {
      return ToUint64(v, k, std::numeric_limits<U>::max());
    });
  }
  void Bool(const char* key, bool* dst) { Field(key, dst, ToBool); }
  void Dur(const char* key, core::Duration* dst) { Field(key, dst, ToDuration); }
  void List(const char* key, std::vector<std::string>* dst) { Field(key, dst, ToList); }
  // A key whose absence means something: left empty unless a source gives a value.
  template <class T, class Conv>
  void Optional(const char* key, std::optional<T>* dst, Conv conv) {
    const std::string k = core::AsciiLower(key);
    if (!l_.Known(k)) return;
    const std::optional<RawValue> raw = l_.Get(k);
    if (!raw || raw->kind == Kind::kNull) return;
    auto r = conv(*raw, k);
    if (!r.ok()) {
      errs_.push_back(r.status().message());
      return;
    }
    *dst = static_cast<T>(*r);
  }
  void OptI32(const char* key, std::optional<int32_t>* dst) {
    Optional(key, dst, [](const RawValue& v, const std::string& k) -> core::Result<int64_t> {
      auto n = ToInt64(v, k);
      if (!n.ok()) return n.status();
      if (*n > std::numeric_limits<int32_t>::max() || *n < std::numeric_limits<int32_t>::min()) {
        return core::Errorf("cannot parse '{}' as int32: value out of range", k);
      }
      return *n;
    });
  }
  void OptBool(const char* key, std::optional<bool>* dst) { Optional(key, dst, ToBool); }
  // A key that names a section must be a mapping in the file.
  void Section(const char* key) {
    const RawValue* raw = l_.FileValue(core::AsciiLower(key));
    if (raw != nullptr && raw->kind != Kind::kMap && raw->kind != Kind::kNull) {
      errs_.push_back(fmt::format("'{}' should be a section of keys, not {}", key, KindName(raw->kind)));
    }
  }

  core::Status Result() const {
    if (errs_.empty()) return core::Status::Ok();
    std::string msg = errs_.size() == 1 ? std::string("1 value is wrong:")
                                        : fmt::format("{} values are wrong:", errs_.size());
    for (const auto& e : errs_) msg += "\n* " + e;
    return Fail(1, "配置解析错误: " + msg);
  }

 private:
  const Loader& l_;
  std::vector<std::string> errs_;
};

}  // namespace

core::Status Loader::Decode(Config* c) const {
  Decoder d(*this);
  d.Text("serviceId", &c->ServiceID);
  std::string group = c->GroupID.Get();
  d.Text("groupId", &group);
  c->GroupID.Set(group);
  d.Text("project", &c->Project);
  d.Section("driver");
  d.Text("driver.id", &c->Driver.ID);
  d.Text("driver.name", &c->Driver.Name);

  d.Section("driverGrpc");
  d.Section("driverGrpc.health");
  d.Text("driverGrpc.host", &c->DriverGrpc.Host);
  d.I64("driverGrpc.port", &c->DriverGrpc.Port);
  d.Dur("driverGrpc.health.requestTime", &c->DriverGrpc.Health.RequestTime);
  d.I64("driverGrpc.health.retry", &c->DriverGrpc.Health.Retry);
  d.Dur("driverGrpc.waitTime", &c->DriverGrpc.WaitTime);
  d.Dur("driverGrpc.timeout", &c->DriverGrpc.Timeout);
  d.I64("driverGrpc.limit", &c->DriverGrpc.Limit);
  d.I64("driverGrpc.maxRequests", &c->DriverGrpc.MaxRequests);

  d.Section("log");
  d.Section("log.syslog");
  d.Uint("log.level", &c->Log.Level);
  d.Text("log.format", &c->Log.Format);
  d.Text("log.output", &c->Log.Output);
  d.Text("log.outputFile", &c->Log.OutputFile);
  d.I64("log.maxAge", &c->Log.MaxAge);
  d.I64("log.rotationTime", &c->Log.RotationTime);
  d.I64("log.rotationSize", &c->Log.RotationSize);
  d.Uint("log.rotationCount", &c->Log.RotationCount);
  d.Text("log.syslog.serviceName", &c->Log.Syslog.ServiceName);
  d.Text("log.syslog.projectId", &c->Log.Syslog.ProjectId);

  d.Section("mq");
  d.Section("mq.mqtt");
  d.Section("mq.rabbit");
  d.Section("mq.kafka");
  d.Text("mq.type", &c->MQ.Type);
  d.Dur("mq.timeout", &c->MQ.Timeout);
  d.Text("mq.mqtt.host", &c->MQ.MQTT.Host);
  d.I64("mq.mqtt.port", &c->MQ.MQTT.Port);
  d.Text("mq.mqtt.username", &c->MQ.MQTT.Username);
  d.Text("mq.mqtt.password", &c->MQ.MQTT.Password);
  d.Uint("mq.mqtt.keepAlive", &c->MQ.MQTT.KeepAlive);
  d.Uint("mq.mqtt.connectTimeout", &c->MQ.MQTT.ConnectTimeout);
  d.Uint("mq.mqtt.protocolVersion", &c->MQ.MQTT.ProtocolVersion);
  d.Text("mq.rabbit.host", &c->MQ.Rabbit.Host);
  d.I64("mq.rabbit.port", &c->MQ.Rabbit.Port);
  d.Text("mq.rabbit.username", &c->MQ.Rabbit.Username);
  d.Text("mq.rabbit.password", &c->MQ.Rabbit.Password);
  d.Text("mq.rabbit.vHost", &c->MQ.Rabbit.VHost);
  d.Text("mq.rabbit.exchange", &c->MQ.Rabbit.Exchange);
  d.Text("mq.rabbit.queue", &c->MQ.Rabbit.Queue);
  d.List("mq.kafka.brokers", &c->MQ.Kafka.Brokers);
  d.Text("mq.kafka.version", &c->MQ.Kafka.Version);
  d.Text("mq.kafka.groupId", &c->MQ.Kafka.GroupID);
  d.Text("mq.kafka.clientId", &c->MQ.Kafka.ClientID);
  d.I64("mq.kafka.maxOpenRequests", &c->MQ.Kafka.MaxOpenRequests);
  d.Text("mq.kafka.balancer", &c->MQ.Kafka.Balancer);
  d.OptI32("mq.kafka.partition", &c->MQ.Kafka.Partition);
  d.OptBool("mq.kafka.autoCommit", &c->MQ.Kafka.AutoCommit);
  d.Section("mq.buffer");
  d.Uint("mq.buffer.memory", &c->MQ.Buffer.Memory);
  d.Uint("mq.buffer.memoryLimit", &c->MQ.Buffer.MemoryLimit);
  d.Text("mq.buffer.dir", &c->MQ.Buffer.Dir);
  d.Uint("mq.buffer.disk", &c->MQ.Buffer.Disk);
  d.Dur("mq.buffer.fsync", &c->MQ.Buffer.Fsync);
  d.Section("mq.reconnect");
  d.Dur("mq.reconnect.max", &c->MQ.Reconnect.Max);

  d.Section("pprof");
  d.Bool("pprof.enable", &c->Pprof.Enable);
  d.Text("pprof.host", &c->Pprof.Host);
  d.Text("pprof.port", &c->Pprof.Port);

  d.Section("script");
  d.Dur("script.timerTimeout", &c->Script.TimerTimeout);
  d.I64("script.memoryLimit", &c->Script.MemoryLimit);
  d.I64("script.stackSize", &c->Script.StackSize);
  d.Text("script.moduleRoot", &c->Script.ModuleRoot);

  d.Section("metrics");
  d.Bool("metrics.enable", &c->Metrics.Enable);
  d.Text("metrics.host", &c->Metrics.Host);
  d.I64("metrics.port", &c->Metrics.Port);
  return d.Result();
}

std::string FormatConfig(const Config& c) {
  auto mask = [](const std::string& p) { return p.empty() ? std::string() : std::string("******"); };
  const auto& g = c.DriverGrpc;
  const auto& l = c.Log;
  const auto& m = c.MQ;
  return fmt::format(
      "{{ServiceID:{} GroupID:{} Project:{} Driver:{{ID:{} Name:{}}} "
      "DriverGrpc:{{Host:{} Port:{} Health:{{RequestTime:{} Retry:{}}} WaitTime:{} Timeout:{} "
      "Limit:{} MaxRequests:{}}} "
      "Log:{{Level:{} Format:{} Output:{} OutputFile:{} MaxAge:{} RotationTime:{} RotationSize:{} "
      "RotationCount:{} Syslog:{{ServiceName:{} ProjectId:{}}}}} "
      "MQ:{{Type:{} Timeout:{} MQTT:{{Host:{} Port:{} Username:{} Password:{} KeepAlive:{} "
      "ConnectTimeout:{} ProtocolVersion:{}}} Rabbit:{{Host:{} Port:{} Username:{} Password:{} VHost:{} "
      "Exchange:{} Queue:{}}} "
      "Kafka:{{Brokers:[{}] Version:{} GroupID:{} ClientID:{} MaxOpenRequests:{} Balancer:{} "
      "Partition:{} AutoCommit:{}}} Buffer:{{Memory:{} MemoryLimit:{} Dir:{} Disk:{} Fsync:{}}} "
      "Reconnect:{{Max:{}}}}} "
      "Pprof:{{Enable:{} Host:{} Port:{}}} Metrics:{{Enable:{} Host:{} Port:{}}}}}",
      c.ServiceID, c.GroupID.Get(), c.Project, c.Driver.ID, c.Driver.Name, g.Host, g.Port,
      core::FormatDuration(g.Health.RequestTime), g.Health.Retry, core::FormatDuration(g.WaitTime),
      core::FormatDuration(g.Timeout), g.Limit, g.MaxRequests, l.Level, l.Format, l.Output, l.OutputFile, l.MaxAge,
      l.RotationTime, l.RotationSize, l.RotationCount, l.Syslog.ServiceName, l.Syslog.ProjectId,
      m.Type, core::FormatDuration(m.Timeout), m.MQTT.Host, m.MQTT.Port, m.MQTT.Username,
      mask(m.MQTT.Password), m.MQTT.KeepAlive, m.MQTT.ConnectTimeout, m.MQTT.ProtocolVersion,
      m.Rabbit.Host, m.Rabbit.Port, m.Rabbit.Username, mask(m.Rabbit.Password),
      m.Rabbit.VHost, m.Rabbit.Exchange, m.Rabbit.Queue,
      fmt::join(m.Kafka.Brokers, " "), m.Kafka.Version, m.Kafka.GroupID, m.Kafka.ClientID,
      m.Kafka.MaxOpenRequests, m.Kafka.Balancer,
      m.Kafka.Partition ? std::to_string(*m.Kafka.Partition) : std::string("<nil>"),
      m.Kafka.AutoCommit ? (*m.Kafka.AutoCommit ? "true" : "false") : "<nil>", m.Buffer.Memory,
      m.Buffer.MemoryLimit, m.Buffer.Dir, m.Buffer.Disk, core::FormatDuration(m.Buffer.Fsync),
      core::FormatDuration(m.Reconnect.Max), c.Pprof.Enable, c.Pprof.Host, c.Pprof.Port,
      c.Metrics.Enable, c.Metrics.Host, c.Metrics.Port);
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
  struct tm tm{};
  ::localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
  return buf;
}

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

const Loader& CfgLoader() { return *LoaderSlot(); }

void LoadOrExit(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto l = Loader::Load(args, ProcessEnv);
  if (!l.ok()) ExitWith(l.status());
  if (auto st = (*l)->Decode(&Cfg()); !st.ok()) ExitWith(st);
  LoaderSlot() = *l;
}

}  // namespace sdk
