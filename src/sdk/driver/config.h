// The process-wide configuration record (config_record.h) and its loading
// from the command line, the configuration file `config` (YAML), environment
// variables and built-in defaults.
//
// Precedence, highest first: a flag given on the command line; an environment
// variable named by the key in upper case with the dots kept (empty counts as
// unset); the file; the built-in default; the bound flag's default. Only keys
// known from a default, a flag or the file are decoded into the record.
//
// Thread-safety: `Cfg()` is filled once on the main thread before any other
// thread starts and only read afterwards, except `GroupID`, which is replaced
// and read as one indivisible value from any thread. A `Loader` is read-only
// after `Load` and may be shared.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/status.h"
#include "sdk/driver/config_flags.h"
#include "sdk/driver/config_record.h"
#include "sdk/driver/config_value.h"

namespace sdk {

// The record as one line of `Name:value` pairs, nested records in braces,
// every password masked (the debug dump at start-up).
std::string FormatConfig(const Config& c);

// A loading failure that ends the process: `exit_code` and the text for stderr.
class LoadError final : public core::ErrorImpl {
 public:
  LoadError(int exit_code, std::string text) : exit_code(exit_code), text(std::move(text)) {}
  std::string Text() const override { return text; }
  int exit_code;
  std::string text;
};

// A key of the configuration file that no setting reads.
struct UnknownKey {
  std::string key;         // as written in the file ("metrics.enabel")
  std::string suggestion;  // the known key it most likely means ("metrics.enable"), or empty
};

// The warning line of an unknown key: "unknown key metrics.enabel; did you
// mean metrics.enable?" (without a close known key, the first part alone).
std::string UnknownKeyText(const UnknownKey& k);

class Loader {
 public:
  using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;

  // Parses `args` (without the program name), registers the defaults, finds
  // and reads the file. Fails with a LoadError: exit 2 for a bad command line
  // or a request for help (the text is the usage), 1 for an unreadable file.
  static core::Result<std::shared_ptr<const Loader>> Load(const std::vector<std::string>& args, EnvLookup env);
  // Fills `cfg` from the known keys; fails with "配置解析错误: <why>" (exit 1).
  core::Status Decode(Config* cfg) const;

  // The value of any key (known or not) by precedence; nullopt when none.
  std::optional<RawValue> Get(const std::string& key) const;
  // `key` as an unsigned 16-bit integer; absent, negative or unreadable gives 0.
  uint16_t GetUint16(const std::string& key) const;
  // The configuration file that was read.
  const std::string& file() const { return file_; }
  // Whether a default, a flag binding or the file knows `key` (lower case).
  bool Known(const std::string& key) const;
  // Whether a flag, the environment or the file gives `key` (lower case): a
  // value other than the built-in default.
  bool Given(const std::string& key) const;
  // The file's own value at `key` (lower case), maps included.
  const RawValue* FileValue(const std::string& key) const;
  // The keys of the file that no setting reads, in the file's order of
  // sorted keys; below an unknown key only that key itself is reported.
  std::vector<UnknownKey> UnknownKeys() const;

 private:
  EnvLookup env_;
  std::map<std::string, RawValue> defaults_;
  std::map<std::string, RawValue> file_values_;   // flattened leaves, lower-case keys
  std::map<std::string, std::string> file_keys_;  // lower-case key -> as written in the file
  struct Flag {
    std::string key;  // bound configuration key, empty when unbound
    std::string def;
    std::optional<std::string> given;
  };
  std::map<std::string, Flag> flags_;
  std::string file_;
};

// Looks a variable up in the process environment.
std::optional<std::string> ProcessEnv(const std::string& name);

// The configuration of this process.
Config& Cfg();
// The loader that filled Cfg() (for keys outside the record such as server.port).
const Loader& CfgLoader();
// Loads Cfg() from the command line, the file and the environment; on failure
// writes the failure to stderr and ends the process with its exit status.
void LoadOrExit(int argc, char** argv);

}  // namespace sdk
