/*
 * Indexes devices by custom identifier and then by table id, as plain pointers into tables whose
 * shared_ptr the manager retains, so a pointer handed out by a lookup stays valid while the
 * manager lives.
 */
#include "service/receive/device_mgr.h"

#include "logger/logger.h"

namespace service {

void DeviceMgr::AddDevices(const core::Context& ctx, std::shared_ptr<const model::Model> table) {
  for (const model::Device& d : table->Devices) {
    const std::string& customId = d.Config.Settings.CustomId;
    auto& by_table = customId2Devices_[customId];
    // emplace leaves an existing entry alone, so if A and B share an identifier in one table, `it`
    // still leads to A, which the warning names.
    auto [it, inserted] = by_table.emplace(table->Id, &d);
    if (!inserted) {
      logger::WithContext(ctx).Warnf("设备表 '{}' 内设备 '{}' 与 '{}' 的自定义标识相同 '{}'", table->Id, d.Id,
                                     it->second->Id, customId);
    }
  }
  tables_.push_back(std::move(table));
}

std::vector<const model::Device*> DeviceMgr::GetDevice(const std::string& customId) const {
  std::vector<const model::Device*> out;
  if (auto it = customId2Devices_.find(customId); it != customId2Devices_.end()) {
    for (const auto& [table, d] : it->second) out.push_back(d);
  }
  return out;
}

const model::Device* DeviceMgr::GetDeviceWithTable(const std::string& tableId, const std::string& customId) const {
  auto it = customId2Devices_.find(customId);
  if (it == customId2Devices_.end()) return nullptr;
  auto d = it->second.find(tableId);
  return d == it->second.end() ? nullptr : d->second;
}

}  // namespace service
