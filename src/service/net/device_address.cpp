/*
 * Turns a device's configured hosts and ports into socket addresses, running the target and local
 * checks in the caller's order and stopping at the first failure.
 */
#include "service/net/device_address.h"

#include "core/text.h"

namespace service {
namespace {

core::Status ResolveTarget(const model::DeviceSettings& s, std::string_view no_target, DeviceAddress& out) {
  out.host = std::string(core::TrimSpace(s.Host));
  out.port = s.Port;
  // Tested before ResolveUdp, which would accept port 0 and take an empty host as the loopback
  // address.
  if (out.host.empty() || out.port <= 0) return core::Error(std::string(no_target));
  auto target = ResolveUdp(out.host, out.port);
  if (!target.ok()) return core::Errorf("无效的目标主机地址或端口端口, {}", target.status());
  out.target = *target;
  return core::Status::Ok();
}

core::Status ResolveLocal(const model::DeviceSettings& s, DeviceAddress& out) {
  // An incomplete local setting is no error: out.local stays unset and the status is still OK.
  if (core::TrimSpace(s.LocalHost).empty() || s.LocalPort <= 0) return core::Status::Ok();
  auto local = ResolveUdp(s.LocalHost, s.LocalPort);
  if (!local.ok()) return core::Errorf("无效的本地地址或端口, {}", local.status());
  out.local = *local;
  return core::Status::Ok();
}

}  // namespace

core::Result<DeviceAddress> ResolveDeviceAddress(const model::DeviceSettings& settings, AddressOrder order,
                                                 std::string_view no_target) {
  DeviceAddress out;
  if (order == AddressOrder::kLocalFirst) {
    RETURN_IF_ERROR(ResolveLocal(settings, out));
    RETURN_IF_ERROR(ResolveTarget(settings, no_target, out));
  } else {
    RETURN_IF_ERROR(ResolveTarget(settings, no_target, out));
    RETURN_IF_ERROR(ResolveLocal(settings, out));
  }
  return out;
}

}  // namespace service
