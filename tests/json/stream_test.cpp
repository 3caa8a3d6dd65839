// Parsing with the elements of chosen arrays handed over instead of kept.
#include "json/stream.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

namespace json {
namespace {

using Json = nlohmann::json;

// Records the sink calls in order. Arrays are kept as bare addresses, used as identities to
// compare with nodes of the returned tree, so they must not be used once that tree is gone.
struct Recorder final : ElementSink {
  struct Got {
    const Json* array;
    size_t index;
    Json element;
  };
  std::vector<Got> got;
  std::vector<const Json*> begun;
  void Begin(const Json* array) override { begun.push_back(array); }
  void Element(const Json* array, size_t index, Json&& e) override { got.push_back({array, index, std::move(e)}); }
};

TEST(ParseDetachedTest, HandsOverTheChosenArraysOnly) {
  // Two arrays qualify here: "devices" directly inside an object that is an element of the root's
  // "tables", with the key matched in either case. The root's own "devices", those nested in an
  // element, in "x", in "other" or in an array within "tables" must stay in place.
  const char* doc = R"({
    "devices": [1],
    "tables": [
      {"id": "t1", "devices": [{"id": "a", "devices": [9]}, 2, [3], null], "tags": [4]},
      7,
      [{"devices": [5]}],
      {"DEVICES": [{"id": "b"}], "x": {"devices": [6]}}
    ],
    "other": [{"devices": [8]}]})";
  Recorder r;
  auto tree = ParseDetached(doc, {"tables", "devices"}, r);
  ASSERT_TRUE(tree.ok()) << tree.status().message();

  // The tree is the document with the chosen arrays left empty.
  Json want = Json::parse(doc);
  want["tables"][0]["devices"] = Json::array();
  want["tables"][3]["DEVICES"] = Json::array();
  EXPECT_EQ(*tree, want);

  // The addresses given to Begin during the parse must still be those of the nodes in the finished
  // tree, although "tables" went on growing after the first one.
  const Json* first = &(*tree)["tables"][0]["devices"];
  const Json* second = &(*tree)["tables"][3]["DEVICES"];
  EXPECT_EQ(r.begun, (std::vector<const Json*>{first, second}));
  ASSERT_EQ(r.got.size(), 5u);
  const Json elements[] = {Json::parse(R"({"id": "a", "devices": [9]})"), 2, Json::parse("[3]"), nullptr,
                           Json::parse(R"({"id": "b"})")};
  for (size_t i = 0; i < 5; ++i) {
    // Indexes count per array: the first four elements are 0 to 3 of `first`, and the fifth,
    // {"id": "b"}, is 0 of `second`.
    EXPECT_EQ(r.got[i].array, i < 4 ? first : second) << i;
    EXPECT_EQ(r.got[i].index, i < 4 ? i : 0) << i;
    EXPECT_EQ(r.got[i].element, elements[i]) << i;
  }
}

TEST(ParseDetachedTest, ARepeatedKeyBeginsItsArrayAgain) {
  Recorder r;
  auto tree = ParseDetached(R"({"tables": [{"devices": [1, 2], "devices": [3]}]})", {"tables", "devices"}, r);
  ASSERT_TRUE(tree.ok());
  const Json* node = &(*tree)["tables"][0]["devices"];
  // The second "devices" reuses the same node, so Begin comes twice with one address and the index
  // restarts at 0. Elements 1 and 2 were already handed over and are not taken back; a sink that
  // wants the last value to win must discard them on the second Begin.
  EXPECT_EQ(r.begun, (std::vector<const Json*>{node, node}));
  ASSERT_EQ(r.got.size(), 3u);
  EXPECT_EQ(r.got[2].element, 3);
  EXPECT_EQ(r.got[2].index, 0u);
}

TEST(ParseDetachedTest, ShallowElementsKeepTheirOwnMembersOnly) {
  Recorder r;
  auto tree = ParseDetached(
      R"({"tables": [{"devices": [{"id": "a", "device": {"tags": [{"id": "x"}]}, "n": [1, [2]], "k": null}, [4, {}]],
                      "device": {"tags": [1]}}]})",
      {"tables", "devices", true}, r);
  ASSERT_TRUE(tree.ok()) << tree.status().message();
  EXPECT_EQ((*tree)["tables"][0]["device"], Json::parse(R"({"tags": [1]})"));  // the tree is built in full
  ASSERT_EQ(r.got.size(), 2u);
  // Members that are containers come out empty: "device" loses its tags and "n" its 1 and [2],
  // while the string and the null stay.
  EXPECT_EQ(r.got[0].element, Json::parse(R"({"id": "a", "device": {}, "n": [], "k": null})"));
  EXPECT_EQ(r.got[1].element, Json::parse("[4, {}]"));
  EXPECT_EQ(r.got[1].index, 1u);
}

// A text is refused exactly as a whole-tree parse refuses it.
TEST(ParseDetachedTest, RefusesTextsAsTheWholeTreeParse) {
  // The texts fail at different depths: "tru" comes after a complete "devices" array, and 1e999 is
  // well-formed but out of range for a double, which is why the base Json::exception is caught
  // below.
  const char* texts[] = {
      "",
      "{",
      "{not json",
      R"({"tables": [{"devices": [{"id": 1}]}], "x": tru})",
      R"({"tables": [{"devices": [{"id": "a",]}]})",
      R"({"tables": [{"devices": [1e999]}]})",
      R"({"tables": []} extra)",
      "\"\\ud800\"",
  };
  for (const char* t : texts) {
    std::string want;
    try {
      const Json parsed = Json::parse(t);
      FAIL() << "parsed: " << parsed.dump();
    } catch (const Json::exception& e) {
      want = e.what();
    }
    Recorder r;
    SyntaxError syntax;
    auto tree = ParseDetached(t, {"tables", "devices"}, r, &syntax);
    ASSERT_FALSE(tree.ok()) << t;
    EXPECT_EQ(tree.status().message(), want) << t;
    EXPECT_EQ(syntax.what, want) << t;
    // The byte position counts from 1, so even the empty text reports a position above 0.
    EXPECT_GT(syntax.byte, 0u) << t;
  }
}

}  // namespace
}  // namespace json
