/*
 * Checks how a JSON instance document becomes typed records, how mergeConfig settles the settings
 * and tags of a table and its devices, and how commands are read and written back. The decode
 * cases feed text to DecodeInstance or DecodeCommand and look at the result or at the error
 * message. The merge cases hand an instance config and one table to mergeConfig and compare the
 * Model it returns. Tag records are held through shared pointers to const, so the sharing cases
 * compare pointers: equal pointers mean one object, different ones mean separate records even
 * where the ids agree.
 */
#include "model/model.h"
#include "support/status_matchers.h"

#include <gtest/gtest.h>

#include <cstring>

namespace model {
namespace {

using ::testing::StartsWith;
using testsupport::IsOk;
using testsupport::StatusIs;

// Flattens a tag list to its ids in list order, repeated ids included, so one comparison covers
// both the members and the order of a merged list.
std::vector<std::string> Ids(const TagList& tags) {
  std::vector<std::string> out;
  for (const auto& t : tags) out.push_back(t->ID);
  return out;
}

// Keys match whatever their letter case: WRITETIMEOUT lands in WriteTimeout. A key the model does
// not know, here "unknown", is passed over and does not fail the decode.
TEST(ModelTest, DecodesTheDocumentInAnyLetterCase) {
  auto d = DecodeInstance(R"({
    "id": "inst", "unknown": [1, 2],
    "device": {"settings": {"parseHandler": "function handler() {}", "WRITETIMEOUT": 250,
                            "timers": [{"enabled": true, "name": "poll", "cron": "*/5 * * * * *", "script": "s"}]}},
    "tables": [{"id": "t1", "project": "p1",
                "device": {"tags": [{"id": "temp", "fixed": 1}], "settings": {"localPort": 7000}},
                "devices": [{"id": "d1", "device": {"settings": {"customId": " C1 ", "host": "10.0.0.5", "port": 502}}},
                            {"id": "d2", "device": {"settings": {"CUSTOMID": ""}}}]}]})");
  ASSERT_THAT(d, IsOk());
  EXPECT_EQ(d->ID, "inst");
  EXPECT_EQ(d->Config.Settings.WriteTimeout, 250);
  // ASSERT rather than EXPECT, because the next line indexes the list and must not run on an empty
  // one.
  ASSERT_EQ(d->Config.Settings.Timers.size(), 1u);
  EXPECT_EQ(d->Config.Settings.Timers[0].Cron, "*/5 * * * * *");
  // The document's "tables" fill Models, and a "device" object fills Config at the instance, table
  // and device level alike.
  ASSERT_EQ(d->Models.size(), 1u);
  EXPECT_EQ(d->Models[0].Config.Tags[0]->Fixed, 1);
  // Decoding keeps the blanks around the custom id; they are cut later, in mergeConfig.
  EXPECT_EQ(d->Models[0].Devices[0].Config.Settings.CustomId, " C1 ");
  EXPECT_EQ(d->Models[0].Devices[0].Config.Settings.Port, 502);
}

// Nothing is converted to fit: the string "502" is not read as a number and 1.5 is not rounded.
// The path in the message joins the member names with dots and has no list indexes, so it tells
// which member is wrong but not in which table or device.
TEST(ModelTest, WrongTypesFailTheWholeDecode) {
  const struct {
    const char* doc;
    const char* err;
  } cases[] = {
      {R"({"tables": [{"devices": [{"device": {"settings": {"port": "502"}}}]}]})",
       "DriverInstance.tables.devices.device.settings.port: expected a 64-bit integer, found string"},
      {R"({"device": {"settings": {"localPort": 1.5}}})",
       "DriverInstance.device.settings.localPort: expected a 64-bit integer, found number 1.5"},
      {R"({"tables": {}})", "DriverInstance.tables: expected an array, found object"},
      {R"({"tables": [{"device": {"tags": [{"id": 1}]}}]})",
       "DriverInstance.tables.device.tags.id: expected a string, found number 1"},
  };
  for (const auto& c : cases) {
    EXPECT_THAT(DecodeInstance(c.doc), StatusIs(c.err)) << c.doc;
  }
  // Text that does not parse has no member path to report. Only the prefix is compared, so the
  // rest of the message may be worded differently.
  EXPECT_THAT(DecodeInstance("{not json"), StatusIs(StartsWith("invalid JSON: ")));
}

// Each call builds a new object, even for equal arguments. Without fixed the member stays nullopt,
// which is not the same as a value of 0.
std::shared_ptr<const entity::Tag> Tag(const std::string& id, std::optional<int32_t> fixed = std::nullopt) {
  auto t = std::make_shared<entity::Tag>();
  t->ID = id;
  t->Fixed = fixed;
  return t;
}

// A setting given at the device beats the one from above, and one left unset or blank is filled
// from above. The two devices split the cases: the first has tags but blank settings, the second
// has settings but no tags.
TEST(ModelTest, MergePrecedence) {
  InstanceConfig inst;
  // The table's script is three spaces and counts as unset, so this one is used for the merged
  // table, with the white space around it cut.
  inst.Settings.CommandScript = "  \n function handler() {}\n ";
  inst.Settings.LocalHost = "192.0.2.1";
  inst.Settings.LocalPort = 5000;
  inst.Settings.Timers = {TimerConfig{true, "i", "@every 1s", "x"}};
  Model table;
  table.Id = "t1";
  table.ProjectId = "p1";
  table.Config.Settings.CommandScript = "   ";
  // The id c occurs twice here and b also occurs in the first device, so the list covers both a
  // repeat within the table and an override by a device.
  table.Config.Tags = {Tag("b", 1), Tag("c", 1), Tag("c", 2)};
  Device d1;
  d1.Id = "d1";
  // These ids are overwritten by the merge: the device ends up with the table's ProjectId and Id,
  // whatever its own record says.
  d1.ProjectId = "other";
  d1.ModelId = "other";
  d1.Config.Tags = {Tag("a"), Tag("b", 9)};
  d1.Config.Settings.CustomId = "  X  ";
  d1.Config.Settings.LocalHost = "  ";
  Device d2;
  d2.Id = "d2";
  d2.Config.Settings.LocalPort = 7;
  d2.Config.Settings.Timers = {TimerConfig{false, "own", "@hourly", "y"}};
  // The braces copy both devices, so d1 and d2 have to be filled in before this line.
  table.Devices = {d1, d2};

  const Model m = mergeConfig(inst, table);
  EXPECT_EQ(m.Config.Settings.CommandScript, "function handler() {}");
  EXPECT_EQ(m.Config.Settings.LocalPort, 5000);
  const Device& a = m.Devices[0];
  // The device's own tags come first, in their order, followed by the table's tags whose id is not
  // in the list yet. So a and b come from the device, the table's b is dropped, c is added once,
  // and the second c finds its id taken.
  EXPECT_EQ(Ids(a.Config.Tags), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(a.Config.Tags[1]->Fixed, 9);  // the device's b
  EXPECT_EQ(a.Config.Tags[2]->Fixed, 1);  // the first c
  EXPECT_EQ(a.Config.Settings.CustomId, "X");
  EXPECT_EQ(a.ProjectId, "p1");
  EXPECT_EQ(a.ModelId, "t1");
  EXPECT_EQ(a.Config.Settings.LocalHost, "192.0.2.1");
  EXPECT_EQ(a.Config.Settings.LocalPort, 5000);
  // The first device has no timers, so it gets the instance's. The second device's own timer
  // counts although its flag is false.
  ASSERT_EQ(a.Config.Settings.Timers.size(), 1u);
  EXPECT_EQ(a.Config.Settings.Timers[0].Name, "i");
  const Device& b = m.Devices[1];
  // Without tags of its own the device takes the table's list as it stands. No two lists are
  // joined here, so the repeated c is kept.
  EXPECT_EQ(Ids(b.Config.Tags), (std::vector<std::string>{"b", "c", "c"}));  // exactly the table's
  // With no custom id set, the device's Id is used in its place.
  EXPECT_EQ(b.Config.Settings.CustomId, "d2");
  EXPECT_EQ(b.Config.Settings.LocalPort, 7);
  EXPECT_EQ(b.Config.Settings.Timers[0].Name, "own");

  // A negative port is not passed down: -1 at the instance gives 0 in the merged table.
  inst.Settings.LocalPort = -1;
  EXPECT_EQ(mergeConfig(inst, table).Config.Settings.LocalPort, 0);
}

// Keys are read in any case but written in one fixed spelling: "value" comes in and "Value" goes
// out, while "index" stays in lower case. Members missing from the input are written with their
// defaults, and the keys of params come out sorted, so z, a becomes a, z.
TEST(ModelTest, CommandReencodedWithItsExactKeys) {
  auto c = DecodeCommand(R"({"id": "c1", "name": "open", "params": {"z": 1, "a": "<x>"},
                             "ops": [{"offset": 3, "value": 1.5}, {"index": 2, "ValueBytes": "AQID", "Length": 3}]})");
  ASSERT_THAT(c, IsOk());
  EXPECT_EQ(EncodeCommand(*c),
            R"({"id":"c1","name":"open","ops":[{"index":null,"offset":3,"area":"","dataType":"",)"
            R"("single":false,"param":"","Value":1.5,"Length":0,"ValueBytes":null},{"index":2,"offset":0,)"
            R"("area":"","dataType":"","single":false,"param":"","Value":null,"Length":3,"ValueBytes":"AQID"}],)"
            R"("params":{"a":"\u003cx\u003e","z":1}})");
  EXPECT_EQ(DeviceKey("t1", "d1"), "t1#d1");
}

// The first two rows give null and the third gives [], so a reader of the output can tell a
// missing list from an empty one. A null element is not dropped: it becomes an op with its members
// at their defaults.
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
    ASSERT_THAT(cmd, IsOk()) << c.in;
    // The chain starts with a std::string because two character pointers cannot be added.
    EXPECT_EQ(EncodeCommand(*cmd), std::string(R"({"id":"c","name":"","ops":)") + c.ops + R"(,"params":null})") << c.in;
  }
}

TEST(ModelTest, MergeTrimsUnicodeWhiteSpace) {
  InstanceConfig inst;
  // These blanks take two or three bytes each in UTF-8. A trim that knew only ASCII blanks would
  // leave them in place, and the table's blank script would then hide this one.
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

// Tag records and lists are shared between devices where the merged records
// are equal; a device's own different record stays its own.
TEST(ModelTest, EqualTagRecordsAreOneObject) {
  // Record a also fills its nested parts, so finding two copies of it equal takes a comparison in
  // depth. b and b2 have the same id and differ in mod alone.
  const std::string a = R"({"id": "a", "name": "温度", "tagValue": {"minRaw": 0, "maxRaw": 4095, "minValue": 0,
                            "maxValue": 100}, "fixed": 2, "range": {"minValue": -40, "maxValue": 80,
                            "active": "boundary", "conditions": [{"mode": "number", "condition": "range"}]}})";
  const std::string b = R"({"id": "b", "mod": 0.1})";
  const std::string b2 = R"({"id": "b", "mod": 0.2})";
  // The devices of t1 cover four cases: the table's list repeated, no list, an override of b
  // alone, and the same override with a listed as well. t2 repeats record a in another table.
  auto d = DecodeInstance(R"({"tables": [
      {"id": "t1", "device": {"tags": [)" +
                          a + "," + b + R"(]},
       "devices": [{"id": "same", "device": {"tags": [)" +
                          a + "," + b + R"(]}},
                   {"id": "none"},
                   {"id": "own1", "device": {"tags": [)" +
                          b2 + R"(]}},
                   {"id": "own2", "device": {"tags": [)" +
                          b2 + "," + a + R"(]}}]},
      {"id": "t2", "device": {"tags": [)" +
                          a + R"(]}, "devices": [{"id": "x"}]}]})");
  ASSERT_THAT(d, IsOk());
  const Model& t1 = d->Models[0];
  const Model& t2 = d->Models[1];
  ASSERT_EQ(t1.Config.Tags.size(), 2u);
  // A device listing exactly the table's records holds the table's list itself.
  EXPECT_TRUE(t1.Devices[0].Config.Tags.shares(t1.Config.Tags));
  // Equal records in other tables are the same object.
  EXPECT_EQ(t2.Config.Tags[0], t1.Config.Tags[0]);

  const Model m = mergeConfig(d->Config, t1);
  const TagList& table = m.Config.Tags;
  EXPECT_TRUE(m.Devices[0].Config.Tags.shares(table));
  EXPECT_TRUE(m.Devices[1].Config.Tags.shares(table));  // no tags of its own
  // own1: its b (mod 0.2) is its own record; a comes from the table.
  const TagList& own1 = m.Devices[2].Config.Tags;
  // Own tags lead, so the order is the reverse of the table's a, b.
  ASSERT_EQ(Ids(own1), (std::vector<std::string>{"b", "a"}));
  EXPECT_NE(own1[0], table[1]);
  EXPECT_EQ(own1[0]->Mod, 0.2);
  EXPECT_EQ(own1[1], table[0]);
  // own2 lists the same records itself: the same objects as own1's.
  const TagList& own2 = m.Devices[3].Config.Tags;
  ASSERT_EQ(Ids(own2), (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(own2[0], own1[0]);
  EXPECT_EQ(own2[1], own1[1]);
  // This asks for more than equal elements: one list was completed from the table and the other
  // was written out in full, yet both devices hold the same list.
  EXPECT_TRUE(own2.shares(own1));  // one merged list for both
  // The table record is untouched by the devices' overrides.
  EXPECT_EQ(table[1]->Mod, 0.1);
}

// Records that differ in any one field are never shared, so a device sees
// exactly its own configuration.
TEST(ModelTest, RecordsThatDifferAreNotShared) {
  // The outer braces are left out because the document built below adds them. The unchanged text
  // becomes the table's tag and the edited copy the device's.
  const std::string base =
      R"("id": "a", "name": "n", "tagValue": {"minRaw": 0, "maxRaw": 10, "minValue": 0, "maxValue": 1},)"
      R"( "fixed": 1, "mod": 2, "range": {"method": "valid", "minValue": 0, "maxValue": 9, "active": "fixed",)"
      R"( "fixedValue": 0, "invalidAction": "save", "conditions": [{"mode": "number", "condition": "range",)"
      R"( "minValue": 1, "maxValue": 2, "value": 3, "defaultCondition": true, "invalidType": "t"}]})";
  // Each row makes one edit. The rows with -0.0 matter because 0 == -0.0 is true for doubles, so a
  // plain comparison would take the two records for equal. The rows with null tell an unset value
  // from a set one.
  const struct {
    const char* from;
    const char* to;
  } cases[] = {
      {R"("name": "n")", R"("name": "N")"},
      {R"("maxRaw": 10)", R"("maxRaw": 11)"},
      {R"("minValue": 0, "maxValue": 1})", R"("minValue": -0.0, "maxValue": 1})"},  // publishes as -0
      {R"("fixed": 1)", R"("fixed": null)"},
      {R"("mod": 2)", R"("mod": 2.5)"},
      {R"("method": "valid")", R"("method": "invalid")"},
      {R"("fixedValue": 0,)", R"("fixedValue": -0.0,)"},
      {R"("invalidAction": "save")", R"("invalidAction": "")"},
      {R"("active": "fixed")", R"("active": "latest")"},
      {R"("defaultCondition": true)", R"("defaultCondition": false)"},
      {R"("invalidType": "t")", R"("invalidType": "u")"},
      {R"("value": 3)", R"("value": null)"},
      {R"("conditions": [{)", R"("conditions": [{"mode": "number"}, {)"},
  };
  for (const auto& c : cases) {
    std::string other = base;
    // The first match is the one replaced, so the member meant has to be the first place where the
    // text occurs.
    const size_t at = other.find(c.from);
    // With a text that is not in base, replace would get npos as its position and throw
    // out_of_range.
    ASSERT_NE(at, std::string::npos) << c.from;
    other.replace(at, std::strlen(c.from), c.to);
    auto d = DecodeInstance(R"({"tables": [{"id": "t", "device": {"tags": [{)" + base +
                            R"(}]}, "devices": [{"id": "d", "device": {"tags": [{)" + other + "}]}}]}]}");
    ASSERT_THAT(d, IsOk()) << c.to;
    const Model m = mergeConfig(d->Config, d->Models[0]);
    // The ids are equal, so the device's record replaces the table's and a single tag remains.
    ASSERT_EQ(m.Devices[0].Config.Tags.size(), 1u) << c.to;
    EXPECT_NE(m.Devices[0].Config.Tags[0], m.Config.Tags[0]) << c.to;
  }
}

// The devices are decoded while the document is read; the error reported is
// still the first in the order of the records (the instance, then each
// table's own members, then its devices), and the member chosen among
// spellings of one key is the one a whole-document read chooses.
TEST(ModelTest, DecodeErrorsAndMembersAsForTheWholeDocument) {
  // devices is compared only in rows with an empty err; the 0 in the failing rows is not read.
  const struct {
    const char* doc;
    const char* err;  // empty: decodes
    size_t devices;
  } cases[] = {
      // A device error comes before the table's own members in the text.
      {R"({"tables": [{"devices": [{"id": 1}], "id": 2}]})",
       "DriverInstance.tables.id: expected a string, found number 2", 0},
      {R"({"tables": [{"devices": [{"id": 1}], "device": {"tags": 3}}]})",
       "DriverInstance.tables.device.tags: expected an array, found number 3", 0},
      // ... and before the instance's own members.
      {R"({"tables": [{"devices": [{"id": 1}]}], "name": 5})", "DriverInstance.name: expected a string, found number 5",
       0},
      // The first wrong device of the first table with one.
      {R"({"tables": [{"devices": [{"id": "a"}, {"device": {"settings": {"port": "x"}}}, {"id": 2}]},
                      {"devices": [{"id": 3}]}]})",
       "DriverInstance.tables.devices.device.settings.port: expected a 64-bit integer, found string", 0},
      {R"({"tables": [{"devices": [{"id": "a"}, 7]}]})",
       "DriverInstance.tables.devices: expected an object, found number 7", 0},
      {R"({"tables": [{"devices": 7}]})", "DriverInstance.tables.devices: expected an array, found number 7", 0},
      // The exact spelling wins; what another spelling holds is ignored.
      {R"({"tables": [{"Devices": [{"id": 1}], "devices": [{"id": "a"}, {"id": "b"}]}]})", "", 2},
      {R"({"tables": [{"devices": [{"id": "a"}], "DEVICES": [5]}]})", "", 1},
      {R"({"Tables": [{"devices": [1]}], "tables": [{"devices": [{}]}]})", "", 1},
      // A repeated key: the later value counts.
      {R"({"tables": [{"devices": [{"id": 1}], "devices": [{"id": "a"}, {"id": "b"}, {}]}]})", "", 3},
      {R"({"tables": [{"devices": [{}, {}], "devices": null}]})", "", 0},
      {R"({"tables": [{"devices": [{}]}], "tables": [{"devices": [{"id": 1}]}]})",
       "DriverInstance.tables.devices.id: expected a string, found number 1", 0},
      // No exact spelling: one of the others is read.
      {R"({"TABLES": [{"DEVICES": [{"ID": "a"}]}]})", "", 1},
  };
  for (const auto& c : cases) {
    auto d = DecodeInstance(c.doc);
    // A failing row ends here, since there is no decoded value to look into.
    if (*c.err != '\0') {
      EXPECT_THAT(d, StatusIs(c.err)) << c.doc;
      continue;
    }
    ASSERT_THAT(d, IsOk()) << c.doc;
    // The rows that decode yield one table each, also the row with both "Tables" and "tables", so
    // Models[0] is the table whose devices are counted.
    ASSERT_EQ(d->Models.size(), 1u) << c.doc;
    EXPECT_EQ(d->Models[0].Devices.size(), c.devices) << c.doc;
  }
  // A text that is not JSON fails as such even after a wrong device.
  auto bad = DecodeInstance(R"({"tables": [{"devices": [{"id": 1}]}], "x": tru})");
  EXPECT_THAT(bad, StatusIs(StartsWith("invalid JSON: ")));
}

}  // namespace
}  // namespace model
