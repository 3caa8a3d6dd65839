/*
 * Reads a script's host and port into a UDP address and sends one Buffer as a datagram, turning
 * failures into exceptions pending in the script. The address SendDestination returns is what
 * SendBuffer takes as `remote`.
 */
#include "service/script/script_send.h"

#include <fmt/format.h>

#include "scriptenv/buffer.h"

namespace service {

std::optional<UdpAddress> SendDestination(const scriptenv::Args& args) {
  auto host = args[0].ToText();
  if (!host) return std::nullopt;
  const auto port = args[1].ToInt64();
  if (!port) return std::nullopt;
  auto to = ResolveUdp(*host, *port);
  if (!to.ok()) {
    args.realm().Throw(fmt::format("无效的目标地址 '{}' 或端口 '{}', {}", *host, *port, to.status()));
    return std::nullopt;
  }
  return *to;
}

scriptenv::Value SendBuffer(const UdpAddress* local, const UdpAddress& remote, scriptenv::Ref data) {
  const scriptenv::Realm realm = data.realm();
  if (!scriptenv::IsBuffer(data)) return realm.Throw("发送的数据不是 Buffer 对象");
  auto conn = UdpConn::Dial(local, remote);
  if (!conn.ok()) return realm.Throw(fmt::format("连接到目标地址失败: {}", conn.status()));
  // Read after the dial, so when both would fail the script sees the connection's error, not the
  // Buffer's.
  auto bytes = scriptenv::BufferToBytes(data);
  if (!bytes.ok()) return realm.Throw(fmt::format("发送的数据不是有效的 Buffer 对象, {:+}", bytes.status()));
  if (auto n = conn->Write(*bytes); !n.ok()) return realm.Throw(fmt::format("发送数据失败: {}", n.status()));
  return realm.Undefined();
}

}  // namespace service
