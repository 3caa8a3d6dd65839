// The command line of the driver: `--name value` or `--name=value` for the
// four flags below, and the two switches `--check` and `--version` (no value;
// `--check=false` is allowed), nothing else.
//
// Thread-safety: functions only; no shared state.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/status.h"

namespace sdk {

struct FlagDef {
  const char* name;
  const char* key;  // the configuration key the flag sets ("" = none)
  const char* def;
  const char* help;
  bool is_switch = false;  // takes no value: given means "true"
};

// Every flag, in the order the usage lists them.
const std::vector<FlagDef>& Flags();

// The usage text printed for a bad command line.
std::string Usage(const std::string& program);

// The flags given in `args` (without the program name), by flag name.
// Failures carry the text to print: a bad or unknown option, or a request
// for help (the text is then the usage).
core::Result<std::map<std::string, std::string>> ParseFlags(const std::vector<std::string>& args);

}  // namespace sdk
