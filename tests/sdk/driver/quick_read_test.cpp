// The quick read of a start request's configuration against the full read:
// it answers for well-formed text with the full read's answer, and leaves
// every text the full read refuses (or cannot be sure of) to the full read.
#include "sdk/driver/quick_read.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "sdk/driver/decode.h"

namespace sdk {
namespace {

std::string Nested(int depth, const std::string& inner) {
  return std::string(static_cast<size_t>(depth), '[') + inner + std::string(static_cast<size_t>(depth), ']');
}

TEST(QuickReadStartRequestTest, AnswersAsTheFullReadForWellFormedText) {
  const struct {
    std::string config;
    std::optional<bool> debug;
    std::string group;
    TableDevices tables;
  } cases[] = {
      {"{}", std::nullopt, "", {}},
      {R"({"debug":true,"groupId":"g","id":"i","tables":null})", true, "g", {}},
      // Exact spelling first, else the spelling first in byte order ("ID" <
      // "Id" < "iD"), whatever the order in the text; a repeated spelling's
      // later value counts; a null chosen member is absent.
      {R"({"tables":[{"devices":[{"Id":"b","ID":"a"},{"iD":"c","Id":"b"},{"ID":"x","id":"e","Id":"y"}]}]})",
       std::nullopt,
       "",
       {{"", {"a", "b", "e"}}}},
      {R"({"tables":[{"devices":[{"ID":"a","id":null},{"id":"a","id":"b"},{"ID":"a","ID":"c"}]}]})",
       std::nullopt,
       "",
       {{"", {"", "b", "c"}}}},
      {R"({"Debug":false,"DEBUG":true,"GROUPID":"a","groupid":"b","GroupId":null})", true, "a", {}},
      {R"({"Tables":[{"id":"x"}],"TABLES":[{"id":"y"}],"tables":null})", std::nullopt, "", {}},
      {R"({"Tables":[{"id":"x"}],"TABLES":[{"id":"y"}]})", std::nullopt, "", {{"y", {}}}},
      {R"({"tables":[{"Devices":[{"id":"a"}],"DEVICES":[{"id":"b"}],"id":"t","Id":"u"}]})",
       std::nullopt,
       "",
       {{"t", {"b"}}}},
      // Only a device's own id counts, not one nested in its members.
      {R"({"tables":[{"id":"t","devices":[{"props":{"id":"p"},"tags":[{"id":"tag"}]},{"x":[{"ID":"q"}],"ID":"d"}]}]})",
       std::nullopt,
       "",
       {{"t", {"", "d"}}}},
      // Escapes in names and texts, white space everywhere, every kind of scalar.
      {" {\"\\u0069d\":\"i\",\"tab\\u006Ces\":[ {\"id\" : \"t\\\"\\\\\\/\\b\\f\\n\\r\\t\\u00e9\\ud83d\\ude00\" ,"
       "\"devices\" :[ {\"id\":\"\\u8bbe\\u5907\"} ] } ] ,\"n\":[0,-0,1.5e-3,-2E+2,1e-400,100000000000000000000,"
       "-9223372036854775809,true,false,null,\"\",{}],\"设备\":\"值\"}\n\t\r ",
       std::nullopt,
       "",
       {{"t\"\\/\b\f\n\r\té😀", {"设备"}}}},
  };
  for (const auto& c : cases) {
    // Read in place from a buffer with room after the text, and from a copy.
    std::string roomy = c.config;
    roomy.reserve(roomy.size() + 100);
    for (const size_t readable : {size_t{0}, roomy.capacity()}) {
      const auto quick = QuickReadStartRequest(roomy, readable);
      ASSERT_TRUE(quick.has_value()) << c.config;
      EXPECT_EQ(quick->debug, c.debug) << c.config;
      EXPECT_EQ(quick->groupId, c.group) << c.config;
      EXPECT_EQ(quick->tables, c.tables) << c.config;
    }
    const auto full = FullReadStartRequest(c.config);
    ASSERT_TRUE(full.ok()) << c.config << ": " << full.status().message();
    EXPECT_EQ(full->debug, c.debug) << c.config;
    EXPECT_EQ(full->groupId, c.group) << c.config;
    EXPECT_EQ(full->tables, c.tables) << c.config;
  }
}

TEST(QuickReadStartRequestTest, LeavesWhatItCannotVouchForToTheFullRead) {
  const std::string deep = Nested(300, "1");
  const struct {
    std::string config;
    const char* error;  // the full read's answer; nullptr: it reads the text
  } cases[] = {
      // Faults in members that are only checked, deep inside a device.
      {R"({"tables":[{"devices":[{"id":"d","t":[{"a":"\x"}]}]}]})", "JSON 格式错误: 第 46 字节附近无法解析"},
      {R"({"tables":[{"devices":[{"id":"d","t":[{"a":"\ud800"}]}]}]})", "JSON 格式错误: 第 51 字节附近无法解析"},
      {R"({"tables":[{"devices":[{"id":"d","t":[{"a":"\udc00"}]}]}]})", "JSON 格式错误: 第 50 字节附近无法解析"},
      {"{\"tables\":[{\"devices\":[{\"id\":\"d\",\"t\":\"\xff\"}]}]}", "JSON 格式错误: 第 39 字节附近无法解析"},
      {"{\"tables\":[{\"devices\":[{\"id\":\"d\",\"t\":\"\xed\xa0\x80\"}]}]}", "JSON 格式错误: 第 40 字节附近无法解析"},
      {"{\"tables\":[{\"devices\":[{\"id\":\"d\",\"t\":\"a\tb\"}]}]}", "JSON 格式错误: 第 40 字节附近无法解析"},
      {R"({"tables":[{"devices":[{"id":"d","t":[1e400]}]}]})", "JSON 格式错误: 第 43 字节附近无法解析"},
      {R"({"tables":[{"devices":[{"id":"d","t":[01]}]}]})", "JSON 格式错误: 第 40 字节附近无法解析"},
      {R"({"tables":[{"devices":[{"id":"d","t":[1.]}]}]})", "JSON 格式错误: 第 41 字节附近无法解析"},
      {R"({"tables":[{"devices":[{"id":"d","t":[-]}]}]})", "JSON 格式错误: 第 40 字节附近无法解析"},
      {R"({"tables":[{"devices":[{"id":"d","t":[tru]}]}]})", "JSON 格式错误: 第 42 字节附近无法解析"},
      {R"({"tables":[{"devices":[{"id":"d","t":[nulls]}]}]})", "JSON 格式错误: 第 43 字节附近无法解析"},
      {R"({"tables":[{"devices":[{"id":"d","t":[1 2]}]}]})", "JSON 格式错误: 第 41 字节附近无法解析"},
      {R"({"tables":[{"devices":[{"id":"d","t":[1,]}]}]})", "JSON 格式错误: 第 41 字节附近无法解析"},
      {R"({"tables":[{"devices":[{"id":"d","t":{"a" 1}}]}]})", "JSON 格式错误: 第 43 字节附近无法解析"},
      {R"({"tables":[{"devices":[{"id":"d","t":{1:2}}]}]})", "JSON 格式错误: 第 39 字节附近无法解析"},
      // Nothing may follow the document.
      {R"({"tables":[]} x)", "JSON 格式错误: 第 15 字节附近无法解析"},
      {R"({"tables":[]}})", "JSON 格式错误: 第 14 字节附近无法解析"},
      {R"({"tables":[]}{})", "JSON 格式错误: 第 14 字节附近无法解析"},
      // Members of the wrong kind, also ones the full read would not pick.
      {R"({"tables":[{"devices":[{"id":5}]}]})", "tables[0].devices[0].id 应为文本, 实际为数字"},
      {R"({"tables":[{"devices":[{"ID":5,"id":"d"}]}]})", nullptr},
      {R"({"Tables":5,"tables":[]})", nullptr},
      // Deeper than the quick read follows, in a place that is only checked.
      {R"({"tables":[{"devices":[{"id":"d","t":)" + deep + "}]}]}", nullptr},
      // A byte order mark before the document.
      {"\xef\xbb\xbf{}", nullptr},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(QuickReadStartRequest(c.config).has_value()) << c.config;
    const auto got = DecodeStartRequest(c.config);
    if (c.error == nullptr) {
      EXPECT_TRUE(got.ok()) << c.config << ": " << got.status().message();
    } else {
      ASSERT_FALSE(got.ok()) << c.config;
      EXPECT_EQ(got.status().message(), c.error) << c.config;
    }
  }
}

// Damaged copies of a realistic configuration: whenever the quick read
// answers, the full read accepts the text and answers the same.
TEST(QuickReadStartRequestTest, NeverAnswersWhereTheFullReadDiffers) {
  const std::string seeds[] = {
      R"({"id":"i1","debug":false,"groupId":"g","tables":[{"id":"t1","tags":[{"id":"a","v":-1.5e3}],)"
      R"("devices":[{"id":"d1","ID":"x","settings":{"host":"h","port":502,"on":true,"n":null},"tags":[{"id":"a"}]},)"
      R"({"Id":"d2","devices":[{"id":"no"}]}]},{"ID":"t2","Devices":[{"id":"d\u00e93"}],"devices":null}]})",
  };
  const char replacements[] = {'"', '\\', ',', ':', '[', ']', '{', '}', '0', 'e', '-', 'n', 'u', ' ', '\x01', '\xff'};
  size_t tried = 0, answered = 0;
  for (const std::string& seed : seeds) {
    std::vector<std::string> mutants;
    for (size_t i = 0; i < seed.size(); ++i) {
      mutants.push_back(seed.substr(0, i) + seed.substr(i + 1));  // a byte left out
      mutants.push_back(seed.substr(0, i + 1) + seed.substr(i));  // a byte doubled
      for (char r : replacements) {
        if (seed[i] == r) continue;
        std::string m = seed;
        m[i] = r;
        mutants.push_back(std::move(m));
      }
    }
    for (const std::string& m : mutants) {
      ++tried;
      const auto quick = QuickReadStartRequest(m);
      if (!quick) continue;
      ++answered;
      const auto full = FullReadStartRequest(m);
      ASSERT_TRUE(full.ok()) << m << ": " << full.status().message();
      EXPECT_EQ(quick->debug, full->debug) << m;
      EXPECT_EQ(quick->groupId, full->groupId) << m;
      EXPECT_EQ(quick->tables, full->tables) << m;
    }
  }
  // Many damaged copies stay well-formed (another id, another number): the
  // comparison above covers answers, not only refusals.
  EXPECT_GT(answered, tried / 20) << answered << " of " << tried;
}

}  // namespace
}  // namespace sdk
