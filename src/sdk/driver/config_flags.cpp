/*
 * Turns the driver's arguments into a map from flag name to text, guided by one static table. The
 * usage text is built from the same table, and ParseFlags prepares it before parsing because each
 * of its errors carries it. Defaults in the table are only printed: a flag that is not given is
 * absent from the result.
 */
#include "sdk/driver/config_flags.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

namespace sdk {

const std::vector<FlagDef>& Flags() {
  static const std::vector<FlagDef> kFlags = {
      {"config", "", "./etc/", "配置文件"},
      {"groupId", "groupid", "", "组id"},
      {"project", "project", "default", "项目id"},
      {"serviceId", "serviceid", "", "服务id"},
      {"check", "", "", "validate the configuration file, print every problem and exit (0: none, 1: some)", true},
      {"version", "", "", "print the version of the driver and of its libraries and exit", true},
  };
  return kFlags;
}

std::string Usage(const std::string& program) {
  std::string out = fmt::format("usage: {} [--name value | --name=value]...\n", program);
  size_t width = 0;
  // The longest name, serviceId, has 9 characters, so the left column is 21 wide: "  --serviceId
  // TEXT" takes 18 and leaves 3 spaces before the help.
  for (const FlagDef& f : Flags()) width = std::max(width, std::strlen(f.name));
  for (const FlagDef& f : Flags()) {
    std::string left = f.is_switch ? fmt::format("  --{}", f.name) : fmt::format("  --{} TEXT", f.name);
    out += fmt::format("{:<{}}{}", left, width + 12, f.help);
    if (f.def[0] != '\0') out += fmt::format(" (default: {})", f.def);
    out += '\n';
  }
  return out;
}

core::Result<std::map<std::string, std::string>> ParseFlags(const std::vector<std::string>& args) {
  std::map<std::string, std::string> given;
  const std::string usage = Usage("udp-driver");
  const auto find = [](const std::string& name) -> const FlagDef* {
    for (const FlagDef& f : Flags()) {
      if (name == f.name) return &f;
    }
    return nullptr;
  };
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") break;
    if (a.size() < 2 || a[0] != '-') continue;  // a positional argument
    if (a[1] != '-') {
      if (a == "-h") return core::Error(usage);
      return core::Errorf("unknown option {} (options are written --name)\n{}", a, usage);
    }
    std::string name = a.substr(2);
    std::optional<std::string> value;
    if (const size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    // "--=x" leaves an empty name here and "---x" one that starts with a dash.
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return core::Errorf("malformed option: {}\n{}", a, usage);
    }
    const FlagDef* flag = find(name);
    if (flag == nullptr) {
      if (name == "help") return core::Error(usage);
      return core::Errorf("unknown option: --{}\n{}", name, usage);
    }
    if (flag->is_switch) {
      if (value && *value != "true" && *value != "false") {
        return core::Errorf("option --{} takes no value, or =true or =false\n{}", name, usage);
      }
      // The next argument is not consumed: `--check false` stores "true" and skips "false" as a
      // positional argument.
      given[name] = value.value_or("true");
      continue;
    }
    if (!value) {
      if (i + 1 >= args.size()) return core::Errorf("option --{} needs a value\n{}", name, usage);
      // Taken as it stands, even with leading dashes: `--project --check` sets project to
      // "--check".
      value = args[++i];
    }
    // A repeated flag keeps its last value.
    given[name] = std::move(*value);
  }
  return given;
}

}  // namespace sdk
