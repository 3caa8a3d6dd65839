// The datagram sending shared by the `client.send` functions of command and
// timer scripts.
//
// Thread-safety: stateless; called on the thread running the script.
#pragma once

#include <optional>
#include <string>

#include "scriptenv/native.h"
#include "scriptenv/value.h"
#include "service/net/udp_socket.h"

namespace service {

// The destination of a command script's `client.send(host, port, data)`: the
// host and port arguments read as the script gave them, then resolved. On
// failure nullopt, with the script's exception pending: the reading's own,
// or "无效的目标地址 '<host>' 或端口 '<port>', <why>".
std::optional<UdpAddress> SendDestination(const scriptenv::Args& args);

// Sends the bytes of the Buffer `data` as one datagram from `local` (or a
// system-chosen address) to `remote` over a socket opened for this send.
// Returns undefined, or throws "发送的数据不是 Buffer 对象", "连接到目标地址失败: ...",
// "发送的数据不是有效的 Buffer 对象, ..." or "发送数据失败: ...".
scriptenv::Value SendBuffer(const UdpAddress* local, const UdpAddress& remote, scriptenv::Ref data);

}  // namespace service
