#include "json/copy.h"

#include <gtest/gtest.h>

#include <map>

namespace {

struct Rec {
  int64_t a = 0;
  std::string name;
};
void to_json(nlohmann::json& j, const Rec& r) { j = {{"a", r.a}, {"name", r.name}}; }
void from_json(const nlohmann::json& j, Rec& r) {
  j.at("a").get_to(r.a);
  r.name = j.value("name", "");
}

TEST(CopyByJsonTest, CopiesThroughTheJsonForm) {
  const nlohmann::json src = {{"a", 1}};
  std::map<std::string, int> dst;
  ASSERT_TRUE(json::CopyByJson(&dst, &src).ok());
  EXPECT_EQ(dst, (std::map<std::string, int>{{"a", 1}}));

  const Rec rec{5, "n"};
  nlohmann::json as_map;
  ASSERT_TRUE(json::CopyByJson(&as_map, &rec).ok());
  EXPECT_EQ(as_map.dump(), R"({"a":5,"name":"n"})");
}

TEST(CopyByJsonTest, Failures) {
  const nlohmann::json src = {{"a", 1}};
  std::map<std::string, int>* no_dst = nullptr;
  EXPECT_EQ(json::CopyByJson(no_dst, &src).message(), "dst cannot be nil");
  std::map<std::string, int> dst;
  const nlohmann::json* no_src = nullptr;
  EXPECT_EQ(json::CopyByJson(&dst, no_src).message(), "src cannot be nil");

  const nlohmann::json text = {{"a", "not a number"}};
  Rec rec;
  const core::Status st = json::CopyByJson(&rec, &text);
  EXPECT_EQ(st.message().rfind("unable to unmarshal into dst: ", 0), 0u) << st.message();
}

}  // namespace
