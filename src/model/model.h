// The instance configuration a start request carries, and the merge that
// gives every device of a table its effective settings.
//
// Tag records and tag lists are immutable and shared: decoding makes one
// object of equal tag records and one list of equal tag lists, and the merge
// hands a device the very list of its table (or of its own configuration)
// when its effective tags are exactly that list. A device whose own record
// overrides a tag has a record of its own.
//
// Thread-safety: plain values; merged tables are new values that share
// tag objects and lists (immutable) with the decoded document.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/status.h"
#include "json/stream.h"
#include "sdk/entity/tag.h"

namespace model {

using TagPtr = std::shared_ptr<const entity::Tag>;

// An immutable list of tags; copies share one list.
class TagList {
 public:
  TagList() = default;
  TagList(std::initializer_list<TagPtr> tags) : TagList(std::vector<TagPtr>(tags)) {}
  explicit TagList(std::vector<TagPtr> tags)
      : list_(tags.empty() ? nullptr : std::make_shared<const std::vector<TagPtr>>(std::move(tags))) {}

  size_t size() const { return list_ ? list_->size() : 0; }
  bool empty() const { return size() == 0; }
  const TagPtr& operator[](size_t i) const { return (*list_)[i]; }
  std::vector<TagPtr>::const_iterator begin() const { return items().begin(); }
  std::vector<TagPtr>::const_iterator end() const { return items().end(); }
  const std::vector<TagPtr>& items() const {
    static const std::vector<TagPtr> kNone;
    return list_ ? *list_ : kNone;
  }
  // The same records in the same order.
  bool operator==(const TagList& o) const { return items() == o.items(); }
  // Whether both are the one shared list (not merely equal).
  bool shares(const TagList& o) const { return list_ == o.list_; }

 private:
  std::shared_ptr<const std::vector<TagPtr>> list_;  // null when empty
};

struct TimerConfig {
  bool Enabled = false;
  std::string Name;
  std::string Cron;
  std::string Script;
};

// The analysis cannot see that the implicit moves of a JSON value do not throw.
// NOLINTNEXTLINE(bugprone-exception-escape)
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

// NOLINTNEXTLINE(bugprone-exception-escape): as for Op
struct Command {
  std::string Id;
  std::string Name;
  std::optional<std::vector<Op>> Ops;  // absent or null: none; [] stays an empty list
  nlohmann::json Params;               // object, or null when absent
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

// The same decode from a parse made by someone else: the devices of the
// tables as json::ParseDetached hands them over with {"tables", "devices"}
// (decoded one by one as they come), then the rest of the document. Gives
// what DecodeInstance gives for the text of that parse.
class InstanceDecoder final : public json::ElementSink {
 public:
  InstanceDecoder();
  ~InstanceDecoder() override;
  InstanceDecoder(const InstanceDecoder&) = delete;
  InstanceDecoder& operator=(const InstanceDecoder&) = delete;

  void Begin(const nlohmann::json* array) override;
  void Element(const nlohmann::json* array, size_t index, nlohmann::json&& element) override;
  // The instance from the rest of the document (`doc`, whose device arrays
  // are the ones handed over). Call once.
  core::Result<DriverInstance> Finish(const nlohmann::json& doc);

 private:
  struct State;
  std::unique_ptr<State> state_;
};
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
