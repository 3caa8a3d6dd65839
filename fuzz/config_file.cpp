// Fuzz target: the configuration file. The input is written as the YAML file
// "config.yaml" of a private directory and loaded the way the process loads
// its configuration (no flags but the directory, no environment), then
// decoded into the configuration record.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "check.h"
#include "sdk/driver/config.h"

namespace {

const std::string& Dir() {
  static const std::string dir = [] {
    std::string t = (std::filesystem::temp_directory_path() / "udp-driver-fuzz-config-XXXXXX").string();
    FUZZ_CHECK(mkdtemp(t.data()) != nullptr);
    return t;
  }();
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& dir = Dir();
  {
    std::ofstream out(dir + "/config.yaml", std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    FUZZ_CHECK(out.good());
  }
  auto loader = sdk::Loader::Load({"--config", dir},
                                  [](const std::string&) -> std::optional<std::string> { return std::nullopt; });
  if (!loader.ok()) {
    FUZZ_CHECK(!loader.status().message().empty());
    return 0;
  }
  sdk::Config cfg;
  const core::Status st = (*loader)->Decode(&cfg);
  if (!st.ok()) FUZZ_CHECK(st.message().rfind("配置解析错误: ", 0) == 0);
  (void)(*loader)->GetUint16("server.port");
  for (const char* key : {"server.port", "driver.id", "mq.type", "log.level", "driverGrpc.timeout"}) {
    (void)(*loader)->Get(key);
  }
  return 0;
}
