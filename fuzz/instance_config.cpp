// Fuzz target: decoding of the instance configuration a start request
// carries, the merge of every table, and the command document (decoded,
// encoded, decoded again: the second encoding must equal the first).
#include <cstdint>
#include <string>
#include <string_view>

#include "check.h"
#include "core/text.h"
#include "model/model.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  auto instance = model::DecodeInstance(text);
  if (instance.ok()) {
    for (const model::Model& table : instance->Models) {
      const model::Model merged = model::mergeConfig(instance->Config, table);
      FUZZ_CHECK(merged.Devices.size() == table.Devices.size());
      for (size_t i = 0; i < merged.Devices.size(); ++i) {
        const model::Device& d = merged.Devices[i];
        const model::Device& own = table.Devices[i];
        // The custom id: the device's own, trimmed, else the device id.
        const std::string_view trimmed = core::TrimSpace(own.Config.Settings.CustomId);
        FUZZ_CHECK(d.Config.Settings.CustomId == (trimmed.empty() ? own.Id : std::string(trimmed)));
        // Tags: the table's when the device has none, else the device's first.
        if (own.Config.Tags.empty()) {
          FUZZ_CHECK(d.Config.Tags == table.Config.Tags);
        } else {
          FUZZ_CHECK(d.Config.Tags.size() >= own.Config.Tags.size());
          for (size_t k = 0; k < own.Config.Tags.size(); ++k) FUZZ_CHECK(d.Config.Tags[k] == own.Config.Tags[k]);
        }
        (void)model::DeviceKey(table.Id, d.Id);
      }
    }
  } else {
    FUZZ_CHECK(!instance.status().message().empty());
  }

  auto command = model::DecodeCommand(text);
  if (command.ok()) {
    const std::string once = model::EncodeCommand(*command);
    auto again = model::DecodeCommand(once);
    FUZZ_CHECK(again.ok());
    FUZZ_CHECK(model::EncodeCommand(*again) == once);
  }
  return 0;
}
