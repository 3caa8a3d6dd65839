// Custom identifier -> (table id -> device) index of one driver run. Built at
// start from the merged tables, read afterwards by the receive path.
//
// Thread-safety: no lock. Filled completely before the server that reads it
// starts, only read afterwards (any number of readers).
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/context.h"
#include "model/model.h"

namespace service {

class DeviceMgr {
 public:
  // Registers every device of the merged table (kept alive by the registry).
  // A second device of a table with the same custom id is not registered and
  // is logged as a warning.
  void AddDevices(const core::Context& ctx, std::shared_ptr<const model::Model> table);
  // Every device registered under the custom id, one per table.
  std::vector<const model::Device*> GetDevice(const std::string& customId) const;
  const model::Device* GetDeviceWithTable(const std::string& tableId, const std::string& customId) const;

 private:
  std::vector<std::shared_ptr<const model::Model>> tables_;
  std::map<std::string, std::map<std::string, const model::Device*>> customId2Devices_;
};

}  // namespace service
