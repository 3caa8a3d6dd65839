// Where commands and timers send a device's datagrams: the device's host and
// port (the target) and, when configured, the local address to send from.
//
// Thread-safety: stateless.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/status.h"
#include "model/model.h"
#include "service/net/udp_socket.h"

namespace service {

struct DeviceAddress {
  std::string host;  // the configured host without surrounding white space
  int64_t port = 0;
  UdpAddress target;
  std::optional<UdpAddress> local;  // none: the system chooses
};

// Which address is checked first: commands check the target first, timers
// the local address.
enum class AddressOrder { kTargetFirst, kLocalFirst };

// Resolves a merged device's addresses. The local address is used when its
// host (trimmed) is not empty and its port is positive; it is resolved as
// configured. Fails with `no_target` when the trimmed host is empty or the port
// is not positive, "无效的目标主机地址或端口端口, ..." when the target does not
// resolve and "无效的本地地址或端口, ..." when the local address does not; the
// first failing check in `order` wins.
core::Result<DeviceAddress> ResolveDeviceAddress(const model::DeviceSettings& settings, AddressOrder order,
                                                 std::string_view no_target);

}  // namespace service
