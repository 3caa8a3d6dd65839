/*
 * Checks that json::CopyByJson fills a destination of one type from a source of another by way of
 * the source's JSON form, and that null pointers and values that do not fit come back as error
 * statuses.
 */
#include "json/copy.h"

#include <gtest/gtest.h>

#include <map>

#include "support/status_matchers.h"

namespace {

using ::testing::StartsWith;
using testsupport::IsOk;
using testsupport::StatusIs;
struct Rec {
  int64_t a = 0;
  std::string name;
};
void to_json(nlohmann::json& j, const Rec& r) { j = {{"a", r.a}, {"name", r.name}}; }
// A missing "a" throws from at(), while a missing "name" just leaves an empty string.
void from_json(const nlohmann::json& j, Rec& r) {
  j.at("a").get_to(r.a);
  r.name = j.value("name", "");
}

TEST(CopyByJsonTest, CopiesThroughTheJsonForm) {
  const nlohmann::json src = {{"a", 1}};
  std::map<std::string, int> dst;
  ASSERT_THAT(json::CopyByJson(&dst, &src), IsOk());
  EXPECT_EQ(dst, (std::map<std::string, int>{{"a", 1}}));

  const Rec rec{5, "n"};
  nlohmann::json as_map;
  ASSERT_THAT(json::CopyByJson(&as_map, &rec), IsOk());
  EXPECT_EQ(as_map.dump(), R"({"a":5,"name":"n"})");
}

TEST(CopyByJsonTest, Failures) {
  const nlohmann::json src = {{"a", 1}};
  std::map<std::string, int>* no_dst = nullptr;
  EXPECT_THAT(json::CopyByJson(no_dst, &src), StatusIs("dst cannot be nil"));
  std::map<std::string, int> dst;
  const nlohmann::json* no_src = nullptr;
  EXPECT_THAT(json::CopyByJson(&dst, no_src), StatusIs("src cannot be nil"));

  // get_to throws on a string where an int64_t is wanted; CopyByJson has to turn that into a
  // status, of which only the fixed prefix is compared.
  const nlohmann::json text = {{"a", "not a number"}};
  Rec rec;
  EXPECT_THAT(json::CopyByJson(&rec, &text), StatusIs(StartsWith("unable to unmarshal into dst: ")));
}

}  // namespace
