// The last step of decoding the configuration: secrets read from the files
// their `...File` keys name, Kafka's SASL settings, the TLS ports, and the
// start-up check of the certificates and keys of every link in use (the
// queue transport chosen by mq.type and the driver manager).
//
// Thread-safety: functions only; they work on the record they are given.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/status.h"

namespace sdk {

struct Config;

// Reads one secret from a file: the whole content, trailing line breaks
// removed. A value starting with "$CREDENTIALS_DIRECTORY/" (or
// "${CREDENTIALS_DIRECTORY}/") is read from the directory the service
// manager passes in that variable, looked up with `env`. Fails on a file that
// cannot be read, is empty, larger than 64 KiB or holds a NUL byte.
core::Result<std::string> ReadSecretFile(const std::string& path,
                                         const std::function<std::optional<std::string>(const std::string&)>& env);

struct LinkSources {
  // The environment, for $CREDENTIALS_DIRECTORY.
  std::function<std::optional<std::string>(const std::string&)> env;
  // Whether a source other than the built-in default gives `key` (lower case).
  std::function<bool(const std::string&)> given;
};

// Completes `cfg` and returns every problem found, each naming its key.
std::vector<std::string> FinishLinks(Config& cfg, const LinkSources& sources);

}  // namespace sdk
