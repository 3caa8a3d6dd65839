/*
 * Checks how devices are registered and found by custom id, within one table and across tables.
 * Two tables share an id on purpose, so the same registrations show both the duplicate warning and
 * the lookups.
 */
#include "service/receive/device_mgr.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "logger/memory_sink.h"

namespace service {
namespace {

std::shared_ptr<const model::Model> Table(const std::string& id,
                                          std::vector<std::pair<std::string, std::string>> devices) {
  model::Model t;
  t.Id = id;
  for (auto& [dev, custom] : devices) {
    model::Device d;
    d.Id = dev;
    d.Config.Settings.CustomId = custom;
    t.Devices.push_back(d);
  }
  // Devices pass through mergeConfig with an empty base before registration.
  return std::make_shared<const model::Model>(model::mergeConfig({}, t));
}

TEST(DeviceMgrTest, RegistersByCustomIdPerTable) {
  auto sink = std::make_shared<logger::testing::MemorySink>();
  // Set before AddDevices so that the duplicate warning lands in this sink.
  logger::SetDefault(logger::testing::MakeLogger(sink, true));
  DeviceMgr m;
  m.AddDevices(core::Context(), Table("t1", {{"d1", "C"}, {"d2", "C"}, {"d3", ""}}));
  m.AddDevices(core::Context(), Table("t2", {{"d9", "C"}, {"d4", "d3"}}));

  // Read after both tables were added, so it also requires that reusing "C" in t2 logs nothing.
  ASSERT_EQ(nlohmann::json::parse(sink->last())["msg"], "设备表 't1' 内设备 'd2' 与 'd1' 的自定义标识相同 'C'");
  EXPECT_EQ(m.GetDeviceWithTable("t1", "C")->Id, "d1");  // the first of the table wins
  EXPECT_EQ(m.GetDeviceWithTable("t2", "C")->Id, "d9");
  // One per table, d1 and d9; the duplicate d2 is left out.
  EXPECT_EQ(m.GetDevice("C").size(), 2u);
  std::vector<std::string> ids;
  for (const auto* d : m.GetDevice("d3")) ids.push_back(d->Id);
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"d3", "d4"}));  // an empty custom id falls back to the id
  EXPECT_TRUE(m.GetDevice("nobody").empty());
  EXPECT_EQ(m.GetDeviceWithTable("t3", "C"), nullptr);
}

}  // namespace
}  // namespace service
