#include "model/model.h"

#include <gtest/gtest.h>

namespace model {
namespace {

std::vector<std::string> Ids(const TagList& tags) {
  std::vector<std::string> out;
  for (const auto& t : tags) out.push_back(t->ID);
  return out;
}

TEST(ModelTest, DecodesTheDocumentInAnyLetterCase) {
  auto d = DecodeInstance(R"({
    "id": "inst", "unknown": [1, 2],
    "device": {"settings": {"parseHandler": "function handler() {}", "WRITETIMEOUT": 250,
                            "timers": [{"enabled": true, "name": "poll", "cron": "*/5 * * * * *", "script": "s"}]}},
    "tables": [{"id": "t1", "project": "p1",
                "device": {"tags": [{"id": "temp", "fixed": 1}], "settings": {"localPort": 7000}},
                "devices": [{"id": "d1", "device": {"settings": {"customId": " C1 ", "host": "10.0.0.5", "port": 502}}},
                            {"id": "d2", "device": {"settings": {"CUSTOMID": ""}}}]}]})");
  ASSERT_TRUE(d.ok()) << d.status().message();
  EXPECT_EQ(d->ID, "inst");
  EXPECT_EQ(d->Config.Settings.WriteTimeout, 250);
  ASSERT_EQ(d->Config.Settings.Timers.size(), 1u);
  EXPECT_EQ(d->Config.Settings.Timers[0].Cron, "*/5 * * * * *");
  ASSERT_EQ(d->Models.size(), 1u);
  EXPECT_EQ(d->Models[0].Config.Tags[0]->Fixed, 1);
  EXPECT_EQ(d->Models[0].Devices[0].Config.Settings.CustomId, " C1 ");
  EXPECT_EQ(d->Models[0].Devices[0].Config.Settings.Port, 502);
}

TEST(ModelTest, WrongTypesFailTheWholeDecode) {
  const struct {
    const char* doc;
    const char* err;
  } cases[] = {
      {R"({"tables": [{"devices": [{"device": {"settings": {"port": "502"}}}]}]})",
       "DriverInstance.tables.devices.device.settings.port: expected a 64-bit integer, found string"},
      {R"({"device": {"settings": {"localPort": 1.5}}})",
       "DriverInstance.device.settings.localPort: expected a 64-bit integer, found number 1.5"},
      {R"({"tables": {}})",
       "DriverInstance.tables: expected an array, found object"},
      {R"({"tables": [{"device": {"tags": [{"id": 1}]}}]})",
       "DriverInstance.tables.device.tags.id: expected a string, found number 1"},
  };
  for (const auto& c : cases) {
    auto d = DecodeInstance(c.doc);
    ASSERT_FALSE(d.ok()) << c.doc;
    EXPECT_EQ(d.status().message(), c.err);
  }
  EXPECT_FALSE(DecodeInstance("{not json").ok());
}

std::shared_ptr<const entity::Tag> Tag(const std::string& id, std::optional<int32_t> fixed = std::nullopt) {
  auto t = std::make_shared<entity::Tag>();
  t->ID = id;
  t->Fixed = fixed;
  return t;
}

TEST(ModelTest, MergePrecedence) {
  InstanceConfig inst;
  inst.Settings.CommandScript = "  \n function handler() {}\n ";
  inst.Settings.LocalHost = "192.0.2.1";
  inst.Settings.LocalPort = 5000;
  inst.Settings.Timers = {TimerConfig{true, "i", "@every 1s", "x"}};
  Model table;
  table.Id = "t1";
  table.ProjectId = "p1";
  table.Config.Settings.CommandScript = "   ";
  table.Config.Tags = {Tag("b", 1), Tag("c", 1), Tag("c", 2)};
  Device d1;
  d1.Id = "d1";
  d1.ProjectId = "other";
  d1.ModelId = "other";
  d1.Config.Tags = {Tag("a"), Tag("b", 9)};
  d1.Config.Settings.CustomId = "  X  ";
  d1.Config.Settings.LocalHost = "  ";
  Device d2;
  d2.Id = "d2";
  d2.Config.Settings.LocalPort = 7;
  d2.Config.Settings.Timers = {TimerConfig{false, "own", "@hourly", "y"}};
  table.Devices = {d1, d2};

  const Model m = mergeConfig(inst, table);
  EXPECT_EQ(m.Config.Settings.CommandScript, "function handler() {}");
  EXPECT_EQ(m.Config.Settings.LocalPort, 5000);
  const Device& a = m.Devices[0];
  EXPECT_EQ(Ids(a.Config.Tags), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(a.Config.Tags[1]->Fixed, 9);  // the device's b
  EXPECT_EQ(a.Config.Tags[2]->Fixed, 1);  // the first c
  EXPECT_EQ(a.Config.Settings.CustomId, "X");
  EXPECT_EQ(a.ProjectId, "p1");
  EXPECT_EQ(a.ModelId, "t1");
  EXPECT_EQ(a.Config.Settings.LocalHost, "192.0.2.1");
  EXPECT_EQ(a.Config.Settings.LocalPort, 5000);
  ASSERT_EQ(a.Config.Settings.Timers.size(), 1u);
  EXPECT_EQ(a.Config.Settings.Timers[0].Name, "i");
  const Device& b = m.Devices[1];
  EXPECT_EQ(Ids(b.Config.Tags), (std::vector<std::string>{"b", "c", "c"}));  // exactly the table's
  EXPECT_EQ(b.Config.Settings.CustomId, "d2");
  EXPECT_EQ(b.Config.Settings.LocalPort, 7);
  EXPECT_EQ(b.Config.Settings.Timers[0].Name, "own");

  inst.Settings.LocalPort = -1;
  EXPECT_EQ(mergeConfig(inst, table).Config.Settings.LocalPort, 0);
}

TEST(ModelTest, CommandReencodedWithItsExactKeys) {
  auto c = DecodeCommand(R"({"id": "c1", "name": "open", "params": {"z": 1, "a": "<x>"},
                             "ops": [{"offset": 3, "value": 1.5}, {"index": 2, "ValueBytes": "AQID", "Length": 3}]})");
  ASSERT_TRUE(c.ok()) << c.status().message();
  EXPECT_EQ(EncodeCommand(*c),
            R"({"id":"c1","name":"open","ops":[{"index":null,"offset":3,"area":"","dataType":"",)"
            R"("single":false,"param":"","Value":1.5,"Length":0,"ValueBytes":null},{"index":2,"offset":0,)"
            R"("area":"","dataType":"","single":false,"param":"","Value":null,"Length":3,"ValueBytes":"AQID"}],)"
            R"("params":{"a":"\u003cx\u003e","z":1}})");
  EXPECT_EQ(DeviceKey("t1", "d1"), "t1#d1");
}

TEST(ModelTest, OnlyAnAbsentOpsListIsNull) {
  const struct {
    const char* in;
    const char* ops;
  } cases[] = {
      {R"({"id": "c"})", "null"},
      {R"({"id": "c", "ops": null})", "null"},
      {R"({"id": "c", "ops": []})", "[]"},
      {R"({"id": "c", "OPS": [null]})",
       R"([{"index":null,"offset":0,"area":"","dataType":"","single":false,"param":"","Value":null,)"
       R"("Length":0,"ValueBytes":null}])"},
  };
  for (const auto& c : cases) {
    auto cmd = DecodeCommand(c.in);
    ASSERT_TRUE(cmd.ok()) << c.in;
    EXPECT_EQ(EncodeCommand(*cmd), std::string(R"({"id":"c","name":"","ops":)") + c.ops + R"(,"params":null})")
        << c.in;
  }
}

TEST(ModelTest, MergeTrimsUnicodeWhiteSpace) {
  InstanceConfig inst;
  inst.Settings.CommandScript = "\u3000function handler() {}\u00a0\n";
  Model table;
  table.Id = "t1";
  table.Config.Settings.CommandScript = "\u3000 \u2003";  // blank
  Device d1, d2;
  d1.Id = "d1";
  d1.Config.Settings.CustomId = "\u3000X\u00a0";
  d2.Id = "d2";
  d2.Config.Settings.CustomId = "\u3000\u00a0";  // blank: the device id
  table.Devices = {d1, d2};
  const Model m = mergeConfig(inst, table);
  EXPECT_EQ(m.Config.Settings.CommandScript, "function handler() {}");
  EXPECT_EQ(m.Devices[0].Config.Settings.CustomId, "X");
  EXPECT_EQ(m.Devices[1].Config.Settings.CustomId, "d2");
}

}  // namespace
}  // namespace model
