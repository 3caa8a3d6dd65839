// What the SDK takes from a start request's configuration, as both of its
// reads (decode.h, quick_read.h) give it.
//
// Thread-safety: plain values.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace sdk {

// Each table's identifier with its device identifiers, in configuration order.
using TableDevices = std::vector<std::pair<std::string, std::vector<std::string>>>;

struct StartRequestInfo {
  std::optional<bool> debug;  // absent: the log level stays as it is
  std::string groupId;        // empty: the configured group stays
  TableDevices tables;
};

}  // namespace sdk
