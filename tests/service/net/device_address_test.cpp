// The addresses commands and timers send a device's datagrams to and from:
// the checks, their texts and which failure wins for each caller.
#include "service/net/device_address.h"

#include <gtest/gtest.h>

#include <string>

namespace service {
namespace {

model::DeviceSettings Settings(std::string host, int64_t port, std::string localHost, int64_t localPort) {
  model::DeviceSettings s;
  s.Host = std::move(host);
  s.Port = port;
  s.LocalHost = std::move(localHost);
  s.LocalPort = localPort;
  return s;
}

// The error's text up to its first comma (the cause follows), or "ok <host> <target> <local>".
std::string Outcome(const model::DeviceSettings& s, AddressOrder order) {
  auto r = ResolveDeviceAddress(s, order, "no target");
  if (!r.ok()) return r.status().message().substr(0, r.status().message().find(", "));
  return "ok " + r->host + " " + r->target.ToString() + " " + (r->local ? r->local->ToString() : "none");
}

TEST(DeviceAddressTest, ChecksTextsAndOrderPerCaller) {
  // Ports beyond 65535 fail without any name lookup.
  struct Case {
    model::DeviceSettings settings;
    std::string targetFirst;  // commands
    std::string localFirst;   // timers
  };
  const std::string badTarget = "无效的目标主机地址或端口端口";
  const std::string badLocal = "无效的本地地址或端口";
  const Case cases[] = {
      {Settings(" 127.0.0.1 \t", 502, "", 0), "ok 127.0.0.1 127.0.0.1:502 none", "ok 127.0.0.1 127.0.0.1:502 none"},
      {Settings("127.0.0.1", 502, "127.0.0.2", 6000), "ok 127.0.0.1 127.0.0.1:502 127.0.0.2:6000",
       "ok 127.0.0.1 127.0.0.1:502 127.0.0.2:6000"},
      // A local address without a port, or without a host, is no local address.
      {Settings("127.0.0.1", 502, "127.0.0.2", 0), "ok 127.0.0.1 127.0.0.1:502 none",
       "ok 127.0.0.1 127.0.0.1:502 none"},
      {Settings("127.0.0.1", 502, "  ", 6000), "ok 127.0.0.1 127.0.0.1:502 none", "ok 127.0.0.1 127.0.0.1:502 none"},
      {Settings("", 502, "", 0), "no target", "no target"},
      {Settings("   ", 502, "", 0), "no target", "no target"},
      {Settings("127.0.0.1", 0, "", 0), "no target", "no target"},
      {Settings("127.0.0.1", -1, "", 0), "no target", "no target"},
      {Settings("127.0.0.1", 70000, "", 0), badTarget, badTarget},
      {Settings("127.0.0.1", 502, "127.0.0.2", 70000), badLocal, badLocal},
      // Two faults: the caller's order decides which one is reported.
      {Settings("", 502, "127.0.0.2", 70000), "no target", badLocal},
      {Settings("127.0.0.1", 70000, "127.0.0.2", 70000), badTarget, badLocal},
  };
  for (const Case& c : cases) {
    const std::string shown = "host '" + c.settings.Host + "' port " + std::to_string(c.settings.Port) + " local '" +
                              c.settings.LocalHost + "' " + std::to_string(c.settings.LocalPort);
    EXPECT_EQ(Outcome(c.settings, AddressOrder::kTargetFirst), c.targetFirst) << shown;
    EXPECT_EQ(Outcome(c.settings, AddressOrder::kLocalFirst), c.localFirst) << shown;
  }
}

}  // namespace
}  // namespace service
