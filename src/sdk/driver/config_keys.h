// The settings of the process record, one row per key: where the key is
// read from, its built-in default, the record field it fills and how the
// debug dump shows it. Loading, decoding and the dump all walk this one table,
// so a new setting is one new row (plus its field in config_record.h).
//
// Thread-safety: the table is built once on first use and never changes.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/status.h"
#include "sdk/driver/config_value.h"

namespace sdk {

struct Config;

struct KeyDef {
  std::string key;              // as written in files; letter case is ignored when looking it up
  std::optional<RawValue> def;  // the built-in default
  bool section = false;         // names a section, which must be a mapping in the file
  std::string shown;            // the field's place in the dump ("MQ.MQTT.Port"); empty: not shown
  // Stores the value in force (nullopt: none) into the record; empty for
  // sections and for keys known only by their default.
  std::function<core::Status(Config&, const std::optional<RawValue>&, const std::string& key)> set;
  std::function<std::string(const Config&)> show;  // the field as the dump shows it
};

// Every key, in the record's order.
const std::vector<KeyDef>& ConfigKeys();

}  // namespace sdk
