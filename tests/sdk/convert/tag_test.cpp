/*
 * Decodes JSON into a Tag and writes the Tag back, checking the fields and the exact text.
 * DecodeTag fills the struct that AppendTagMembers then encodes. For a wrongly typed member,
 * DecodeTag returns a message whose path starts with the name given as its second argument.
 */
#include "sdk/entity/tag.h"

#include <gtest/gtest.h>

namespace entity {
namespace {

TEST(TagJsonTest, DecodesAnyLetterCaseAndEncodesInDeclaredOrder) {
  const auto j = nlohmann::json::parse(R"({
    "ID": "temp", "Name": "温度", "unknown": 1,
    "tagvalue": {"minValue": 0, "MAXVALUE": 100, "minRaw": 0, "maxRaw": 4095},
    "fixed": 2, "mod": null,
    "range": {"method": "valid", "conditions": [{"mode": "number", "condition": "range",
              "minValue": 0, "maxValue": 100, "defaultCondition": true}],
              "active": "boundary", "invalidAction": "save"}})");
  Tag t;
  ASSERT_TRUE(DecodeTag(j, "Tag", &t).ok());
  EXPECT_EQ(t.ID, "temp");
  EXPECT_EQ(t.TagValue->MaxValue, 100);
  EXPECT_EQ(t.Fixed, 2);
  // A JSON null leaves the optional empty, just as a missing member does.
  EXPECT_FALSE(t.Mod.has_value());
  ASSERT_TRUE(t.Range.has_value());
  // The minValue of 0 belongs to the condition inside the range and must not reach the range's own
  // field.
  EXPECT_FALSE(t.Range->MinValue.has_value());
  EXPECT_TRUE((*t.Range->Conditions)[0].DefaultCondition);
  std::string out;
  ASSERT_TRUE(AppendTagMembers(out, t));
  // The members come without surrounding braces. The unknown member is gone, empty optionals are
  // written as null, and the missing invalidType becomes an empty string.
  EXPECT_EQ(out, R"("id":"temp","name":"温度","tagValue":{"minValue":0,"maxValue":100,"minRaw":0,"maxRaw":4095},)"
                 R"("fixed":2,"mod":null,"range":{"method":"valid","minValue":null,"maxValue":null,)"
                 R"("conditions":[{"mode":"number","condition":"range","minValue":0,"maxValue":100,)"
                 R"("value":null,"defaultCondition":true,"invalidType":""}],"active":"boundary",)"
                 R"("fixedValue":null,"invalidAction":"save"})");
}

TEST(TagJsonTest, WrongTypesFailTheDecode) {
  // The path names members but no array index. 3000000000 is refused because a signed 32-bit
  // integer ends at 2147483647.
  const struct {
    const char* json;
    const char* err;
  } cases[] = {
      {R"({"id": 5})", "Tag.id: expected a string, found number 5"},
      {R"({"fixed": 1.5})", "Tag.fixed: expected a 32-bit integer, found number 1.5"},
      {R"({"fixed": 3000000000})", "Tag.fixed: expected a 32-bit integer, found number 3000000000"},
      {R"({"mod": "x"})", "Tag.mod: expected a number, found string"},
      {R"({"range": {"conditions": {}}})", "Tag.range.conditions: expected an array, found object"},
      {R"({"range": {"conditions": [{"defaultCondition": "yes"}]}})",
       "Tag.range.conditions.defaultCondition: expected a boolean, found string"},
  };
  for (const auto& c : cases) {
    Tag t;
    EXPECT_EQ(DecodeTag(nlohmann::json::parse(c.json), "Tag", &t).message(), c.err) << c.json;
  }
}

}  // namespace
}  // namespace entity
