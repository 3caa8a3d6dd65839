/*
 * Checks which listening port is chosen from an environment variable and a YAML configuration, and
 * what is logged on the way. Each case writes its own configuration, loads it with a fake
 * environment, then compares both the port and the exact sequence of messages.
 */
#include "service/listen_port.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "logger/memory_sink.h"
#include "support/process.h"

namespace service {
namespace {

// A positive environment value wins; 0 or a negative one falls back to the configuration, so "0"
// with 9100 gives 9100. Text that is not a number, even an empty one, fails without falling back.
TEST(ListenPortTest, EnvironmentThenConfiguration) {
  const struct {
    std::optional<std::string> config_port;
    const char* yaml;
    int64_t want;  // 0: fails
    std::vector<std::string> msgs;
  } cases[] = {
      {" 9000 ", "{}", 9000, {"从环境变量读取到监听端口:  9000 "}},
      {"+9000", "{}", 9000, {"从环境变量读取到监听端口: +9000"}},
      {"\u30009000\u00a0", "{}", 9000, {"从环境变量读取到监听端口: \u30009000\u00a0"}},  // Unicode white space
      {"70000", "{}", 70000, {"从环境变量读取到监听端口: 70000"}},                       // checked when listening
      {std::nullopt, "server: {port: 9100}", 9100, {}},
      {"9200", "server: {port: 9100}", 9200, {"从环境变量读取到监听端口: 9200"}},
      {"0", "server: {port: 9100}", 9100, {"从环境变量读取到监听端口: 0"}},
      {"-1", "{}", 0, {"从环境变量读取到监听端口: -1", "未找到驱动监听端口配置"}},
      {std::nullopt, "server: {port: -5}", 0, {"未找到驱动监听端口配置"}},
      {std::nullopt, "server: {port: abc}", 0, {"未找到驱动监听端口配置"}},
      {"",
       "server: {port: 9100}",
       0,
       {"从环境变量读取到监听端口: ", "解析环境变量监听端口 [CONFIG_PORT=] 失败, \"\" is not a decimal integer"}},
      {"90x",
       "{}",
       0,
       {"从环境变量读取到监听端口: 90x",
        "解析环境变量监听端口 [CONFIG_PORT=90x] 失败, \"90x\" is not a decimal integer"}},
  };
  for (const auto& c : cases) {
    testsupport::TempDir dir;
    dir.Write("config.yaml", c.yaml);
    // Keeps unset and empty apart: unset leaves the map without the entry, while "" is found as an
    // empty value and fails to parse.
    const std::map<std::string, std::string> env =
        c.config_port ? std::map<std::string, std::string>{{"CONFIG_PORT", *c.config_port}}
                      : std::map<std::string, std::string>{};
    auto lookup = [&](const std::string& n) -> std::optional<std::string> {
      auto it = env.find(n);
      return it == env.end() ? std::nullopt : std::optional<std::string>(it->second);
    };
    auto loader = sdk::Loader::Load({"--config", dir.path()}, lookup);
    ASSERT_TRUE(loader.ok());
    // Created after the loader has run, so it holds only what is logged while the port is
    // resolved.
    auto sink = std::make_shared<logger::testing::MemorySink>();
    const auto log = logger::testing::MakeLogger(sink, true);
    auto port = ResolveListenPort(log, lookup, **loader);
    const std::string label = c.config_port.value_or("<unset>") + " / " + c.yaml;
    if (c.want == 0) {
      EXPECT_FALSE(port.ok()) << label;
    } else {
      ASSERT_TRUE(port.ok()) << label;
      EXPECT_EQ(*port, c.want) << label;
    }
    std::vector<std::string> msgs;
    // Order and count matter too: an extra message fails the case, and an unset variable with a
    // valid configuration must log nothing.
    for (const auto& r : sink->records()) msgs.push_back(nlohmann::json::parse(r)["msg"]);
    EXPECT_EQ(msgs, c.msgs) << label;
  }
}

}  // namespace
}  // namespace service
