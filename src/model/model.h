// The instance configuration a start request carries, and the merge that
// gives every device of a table its effective settings.
//
// Thread-safety: plain values; merged tables are new values that may share
// tag objects (immutable) with the decoded document.
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/status.h"
#include "sdk/entity/tag.h"

namespace model {

using TagList = std::vector<std::shared_ptr<const entity::Tag>>;

struct TimerConfig {
  bool Enabled = false;
  std::string Name;
  std::string Cron;
  std::string Script;
};

struct Op {
  std::optional<int64_t> Index;
  int64_t Offset = 0;
  std::string Area;
  std::string DataType;
  bool Single = false;
  std::string Param;
  nlohmann::json Value;  // any JSON value; null when absent
  int64_t Length = 0;
  std::vector<uint8_t> ValueBytes;
};

struct Command {
  std::string Id;
  std::string Name;
  std::optional<std::vector<Op>> Ops;  // absent or null: none; [] stays an empty list
  nlohmann::json Params;  // object, or null when absent
};

struct InstanceSettings {
  std::string LocalHost;
  int64_t LocalPort = 0;
  int64_t WriteTimeout = 0;  // milliseconds
  std::string ParseScript;
  std::string CommandScript;
  std::vector<TimerConfig> Timers;
};

struct InstanceConfig {
  InstanceSettings Settings;
};

struct Settings {
  std::string LocalHost;
  int64_t LocalPort = 0;
  std::string CommandScript;
  std::vector<TimerConfig> Timers;
};

struct Config {
  TagList Tags;
  std::vector<Command> Commands;
  model::Settings Settings;
};

struct DeviceSettings {
  std::string CustomId;
  std::string Host;
  int64_t Port = 0;
  std::string LocalHost;
  int64_t LocalPort = 0;
  std::vector<TimerConfig> Timers;
};

struct DeviceConfig {
  TagList Tags;
  std::vector<Command> Commands;
  DeviceSettings Settings;
};

struct Device {
  std::string Id;
  std::string ProjectId;
  std::string ModelId;
  DeviceConfig Config;
};

struct Model {
  std::string Id;
  std::string ProjectId;
  model::Config Config;
  std::vector<Device> Devices;
};

struct DriverInstance {
  std::string ID;
  std::string Name;
  std::string DriverType;
  InstanceConfig Config;
  std::vector<Model> Models;
};

// Decodes the document; keys match in any letter case (an exact match wins),
// unknown keys are ignored, a value of the wrong JSON type fails the whole
// decode with the decoder's text.
core::Result<DriverInstance> DecodeInstance(std::string_view json_text);
// Decodes the command of a command request.
core::Result<Command> DecodeCommand(std::string_view json_text);
// The command in its JSON form with exactly the record's keys ("index" null
// when absent, "Value", "Length", "ValueBytes" as Base64 or null).
std::string EncodeCommand(const Command& c);

// The table with every device's effective settings.
Model mergeConfig(const InstanceConfig& instance, const Model& table);

// "%s#%s" of table id and device id.
std::string DeviceKey(const std::string& table, const std::string& device);

}  // namespace model
