/*
 * Takes the port from the CONFIG_PORT variable when it holds a positive integer, and otherwise
 * from the server.port setting; text that is not an integer is an error and does not fall back.
 */
#include "service/listen_port.h"

#include <charconv>
#include <string>

#include "core/reading.h"
#include "core/text.h"

namespace service {

core::Result<int64_t> ResolveListenPort(const logger::Logger& log, const sdk::Loader::EnvLookup& env,
                                        const sdk::Loader& cfg) {
  int64_t port = 0;
  if (const auto raw = env("CONFIG_PORT")) {
    log.Infof("从环境变量读取到监听端口: {}", *raw);
    std::string_view s = core::TrimSpace(*raw);
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);  // from_chars takes '-' only
    const char* first = s.data();
    const char* last = s.data() + s.size();
    auto [ptr, ec] = std::from_chars(first, last, port);
    const bool bad_sign = !s.empty() && s.front() == '-' && s.size() > 1 && s[1] == '-';
    // ptr != last refuses trailing text, so "80a" fails although 80 was read. The search in raw
    // catches "+-5", which would pass as -5 once its plus is removed.
    if (s.empty() || ec != std::errc() || ptr != last || bad_sign || raw->find("+-") != std::string::npos) {
      const std::string_view text = core::TrimSpace(*raw);
      const auto err = ec == std::errc::result_out_of_range ? core::IntegerOutOfRange(text) : core::NotAnInteger(text);
      log.Errorf("解析环境变量监听端口 [CONFIG_PORT={}] 失败, {:+}", *raw, err);
      return err;
    }
  }
  if (port <= 0) port = cfg.GetUint16("server.port");
  if (port == 0) {
    log.Errorf("未找到驱动监听端口配置");
    return core::Error("未找到驱动监听端口配置");
  }
  return port;
}

}  // namespace service
