// The pure decoders of start-request configuration and proxy headers.
#include "sdk/driver/decode.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace sdk {
namespace {

// Keys are matched without regard to case, and a null value counts the same as a missing one.
// debug stays nullopt unless the text gives a boolean, so absent and false can be told apart. An
// object without an id yields an empty one: {"devices":[{}]} becomes table "" with the single
// device "".
TEST(DecodeStartRequestTest, ReadsWhatTheSdkActsOn) {
  const struct {
    const char* config;
    std::optional<bool> debug;
    std::string group;
    TableDevices tables;
  } cases[] = {
      {"{}", std::nullopt, "", {}},
      {R"({"debug":null,"groupId":null,"tables":null})", std::nullopt, "", {}},
      {R"({"debug":true,"groupId":"g1"})", true, "g1", {}},
      {R"({"DEBUG":false,"GroupID":"g2","Tables":[]})", false, "g2", {}},
      {R"({"id":"i1","tables":[{"id":"t1","devices":[{"id":"d1"},{"id":"d2","name":"x"}]},{"id":"t2"},
          {"id":"t3","devices":null},{"devices":[{}]}],"other":[1,2]})",
       std::nullopt,
       "",
       {{"t1", {"d1", "d2"}}, {"t2", {}}, {"t3", {}}, {"", {""}}}},
      // The exact spelling of a key wins over others; a repeated key's later value counts.
      {R"({"Tables":[{"id":"x","devices":[1]}],"tables":[{"id":"t","DEVICES":[2],"devices":[{"id":"d"}]}]})",
       std::nullopt,
       "",
       {{"t", {"d"}}}},
      {R"({"tables":[{"id":"t","devices":[{"id":"a"},{"id":"b"}],"devices":[{"id":"c"}]}]})",
       std::nullopt,
       "",
       {{"t", {"c"}}}},
      {R"({"tables":[{"id":"t","devices":[5]}],"tables":[{"id":"u","devices":[{"id":"e"}]}]})",
       std::nullopt,
       "",
       {{"u", {"e"}}}},
      {"  {\"tables\":[{\"id\":\"t\\u00e9\",\"devices\":[{\"id\":\"设备\"}]}]}  ",
       std::nullopt,
       "",
       {{"té", {"设备"}}}},
  };
  for (const auto& c : cases) {
    auto got = DecodeStartRequest(c.config);
    ASSERT_TRUE(got.ok()) << c.config << ": " << got.status().message();
    EXPECT_EQ(got->debug, c.debug) << c.config;
    EXPECT_EQ(got->groupId, c.group) << c.config;
    EXPECT_EQ(got->tables, c.tables) << c.config;
  }
}

// A refusal names the path to the fault, with array indexes counted from 0, or else a byte
// position counted from 1. The position is where parsing failed: {"tables":[ is 11 bytes long, so
// text that stops there fails at byte 12, and in the nul} case byte 43 is the brace found where
// the second l was due.
TEST(DecodeStartRequestTest, NamesWhatIsWrong) {
  const struct {
    const char* config;
    const char* error;
  } cases[] = {
      {"not json", "JSON 格式错误: 第 2 字节附近无法解析"},
      {"", "JSON 格式错误: 第 1 字节附近无法解析"},
      {R"({"tables":[)", "JSON 格式错误: 第 12 字节附近无法解析"},
      {"[]", "实例配置 应为对象, 实际为数组"},
      {"null", "实例配置 应为对象, 实际为null"},
      {R"({"id":5})", "id 应为文本, 实际为数字"},
      {R"({"debug":"yes"})", "debug 应为布尔值, 实际为文本"},
      {R"({"groupId":true})", "groupId 应为文本, 实际为布尔值"},
      {R"({"tables":{}})", "tables 应为数组, 实际为对象"},
      {R"({"tables":[{"id":"t1"},"t2"]})", "tables[1] 应为对象, 实际为文本"},
      {R"({"tables":[{"id":["t1"]}]})", "tables[0].id 应为文本, 实际为数组"},
      {R"({"tables":[{"id":"t1","devices":{"id":"d1"}}]})", "tables[0].devices 应为数组, 实际为对象"},
      {R"({"tables":[{"id":"t1","devices":[{"id":"d1"},7]}]})", "tables[0].devices[1] 应为对象, 实际为数字"},
      {R"({"tables":[{"id":"t1","devices":[{"id":1.5}]}]})", "tables[0].devices[0].id 应为文本, 实际为数字"},
      // Devices are read while the text is parsed; what is reported is still
      // the first fault in the order of the records.
      {R"({"tables":[{"devices":[{"id":1}],"id":2}]})", "tables[0].id 应为文本, 实际为数字"},
      {R"({"tables":[{"devices":[{"id":1}]}],"groupId":3})", "groupId 应为文本, 实际为数字"},
      {R"({"tables":[{"id":"a","devices":[{},{"id":"d"},[],{"id":4}]},{"devices":[5]}]})",
       "tables[0].devices[2] 应为对象, 实际为数组"},
      {R"({"tables":[{"id":"a"},{"devices":[{"id":"d"},{"id":null},{"ID":false}]}]})",
       "tables[1].devices[2].id 应为文本, 实际为布尔值"},
      {R"({"tables":[{"devices":[{}],"devices":[{"id":{}}]}]})", "tables[0].devices[0].id 应为文本, 实际为对象"},
      {R"({"tables":[{"devices":[{"id":1}]}],"x":nul})", "JSON 格式错误: 第 43 字节附近无法解析"},
      // A number beyond the range of a float is refused like other bad text.
      {R"({"tables":[{"devices":[{"id":"d","n":1e999}]}]})", "JSON 格式错误: 第 42 字节附近无法解析"},
  };
  for (const auto& c : cases) {
    auto got = DecodeStartRequest(c.config);
    ASSERT_FALSE(got.ok()) << c.config;
    EXPECT_EQ(got.status().message(), c.error) << c.config;
  }
}

// A driver's reader that keeps what it is handed.
class RecordingReader final : public StartReader {
 public:
  void Begin(const nlohmann::json* array) override { begun.insert(array); }
  // Needs Begin to have been called for the same array first. The element is stored as its dump,
  // so the record stays valid whatever becomes of the tree; the array pointer is kept for
  // comparison and isn't followed.
  void Element(const nlohmann::json* array, size_t index, nlohmann::json&& element) override {
    EXPECT_TRUE(begun.count(array)) << element.dump();
    elements.push_back({array, index, element.dump()});
  }
  // Checks the elements recorded so far, and needs doc to hold "tables", because operator[] on a
  // const json can't add a missing key.
  void Document(const nlohmann::json& doc) override {
    ++documents;
    document = doc.dump();
    // Every array handed over is a devices array of this very tree.
    for (const auto& e : elements) {
      bool found = false;
      // Compares addresses, not values: handed-over arrays end up empty in the document, so by
      // value those of t1 and t2 would look the same. contains comes first because a const lookup
      // needs the key to exist.
      for (const auto& t : doc["tables"]) found = found || (t.contains("devices") && &t["devices"] == e.array);
      EXPECT_TRUE(found) << e.element;
    }
  }

  struct Handed {
    const nlohmann::json* array;
    size_t index;
    std::string element;
  };
  std::set<const nlohmann::json*> begun;
  std::vector<Handed> elements;
  int documents = 0;
  std::string document;
};

// The SDK's own result must not depend on whether a reader takes the device objects, so one config
// is decoded both ways and the two results are compared.
TEST(DecodeStartRequestTest, ADriversReaderSharesTheParse) {
  const std::string config =
      R"({"debug":true,"tables":[{"id":"t1","device":{"tags":[{"id":"a"}]},"devices":[{"id":"d1","device":{"tags":[]}},)"
      R"({"id":"d2"}]},{"id":"t2","devices":[{"id":"d3","x":[1,{"y":2}]}]}],"groupId":"g"})";
  RecordingReader reader;
  auto got = DecodeStartRequest(config, 0, &reader);
  ASSERT_TRUE(got.ok()) << got.status().message();
  auto alone = DecodeStartRequest(config);
  ASSERT_TRUE(alone.ok());
  EXPECT_EQ(got->tables, alone->tables);
  EXPECT_EQ(got->debug, alone->debug);
  EXPECT_EQ(got->groupId, alone->groupId);
  // Exactly d1, d2 and d3; the entry of the tags array isn't counted. ASSERT keeps the indexing
  // below within bounds.
  ASSERT_EQ(reader.elements.size(), 3u);
  // dump writes object keys in sorted order, so device precedes id although the config has them
  // the other way round.
  EXPECT_EQ(reader.elements[0].element, R"({"device":{"tags":[]},"id":"d1"})");
  EXPECT_EQ(reader.elements[1].index, 1u);
  EXPECT_EQ(reader.elements[2].element, R"({"id":"d3","x":[1,{"y":2}]})");  // whole, nested values included
  // The index starts again in each devices array: d2 was 1 in the first, d3 is 0 in the second.
  EXPECT_EQ(reader.elements[2].index, 0u);
  EXPECT_EQ(reader.documents, 1);
  // Document gets the tree without the elements handed over: both devices arrays are empty, while
  // the tags entry is still there.
  EXPECT_EQ(reader.document,
            R"({"debug":true,"groupId":"g","tables":[{"device":{"tags":[{"id":"a"}]},"devices":[],"id":"t1"},)"
            R"({"devices":[],"id":"t2"}]})");

  // A text the SDK refuses gets the same refusal, and the driver's reader
  // never gets a document.
  for (const char* bad :
       {"not json", R"({"tables":[{"id":"t1","devices":[{"id":"d1"},7]}]})",
        R"({"tables":[{"devices":[{"id":1}]}],"groupId":3})", R"({"tables":[{"devices":[{"id":"d","n":1e999}]}]})"}) {
    RecordingReader r;
    auto refused = DecodeStartRequest(bad, 0, &r);
    ASSERT_FALSE(refused.ok()) << bad;
    // The decode without a reader serves as the reference; NamesWhatIsWrong pins the same four
    // messages literally.
    EXPECT_EQ(refused.status().message(), DecodeStartRequest(bad).status().message()) << bad;
    EXPECT_EQ(r.documents, 0) << bad;
  }
}

// Empty text means no headers here, whereas DecodeStartRequest refuses it. A name with null or []
// is kept with no values, and a number out of range is reported without a byte position, unlike in
// a start request.
TEST(DecodeProxyHeadersTest, ValuesAndErrors) {
  const struct {
    const char* headers;
    HttpHeaders want;
    const char* error;  // nullptr: decodes
  } cases[] = {
      {"", {}, nullptr},
      {"{}", {}, nullptr},
      {R"({"A":["1","2"],"b":[],"C":null})", {{"A", {"1", "2"}}, {"b", {}}, {"C", {}}}, nullptr},
      {R"({"X-名":["值"]})", {{"X-名", {"值"}}}, nullptr},
      {"[1]", {}, "请求头 应为对象, 实际为数组"},
      {"null", {}, "请求头 应为对象, 实际为null"},
      {R"({"A":"1"})", {}, "请求头 A 应为数组, 实际为文本"},
      {R"({"A":["1",2]})", {}, "请求头 A[1] 应为文本, 实际为数字"},
      {"{", {}, "JSON 格式错误: 第 2 字节附近无法解析"},
      {R"({"A":[1e999]})", {}, "JSON 格式错误: 数值超出范围"},
  };
  for (const auto& c : cases) {
    auto got = DecodeProxyHeaders(c.headers);
    if (c.error == nullptr) {
      ASSERT_TRUE(got.ok()) << c.headers << ": " << got.status().message();
      EXPECT_EQ(*got, c.want) << c.headers;
    } else {
      ASSERT_FALSE(got.ok()) << c.headers;
      EXPECT_EQ(got.status().message(), c.error) << c.headers;
    }
  }
}

}  // namespace
}  // namespace sdk
