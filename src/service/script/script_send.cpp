#include "service/script/script_send.h"

#include <fmt/format.h>

#include "scriptenv/buffer.h"
#include "scriptenv/owned.h"

namespace service {

JSValue ThrowMessage(JSContext* ctx, const std::string& text) {
  JSValue e = scriptenv::NewErrorValue(ctx, text);
  return JS_IsException(e) ? e : JS_Throw(ctx, e);
}

std::optional<UdpAddress> SendDestination(JSContext* ctx, int argc, JSValueConst* argv) {
  JSValueConst host_arg = argc > 0 ? argv[0] : JS_UNDEFINED;
  JSValueConst port_arg = argc > 1 ? argv[1] : JS_UNDEFINED;
  std::string host;
  {
    const auto h = scriptenv::CString::Of(ctx, host_arg);
    if (!h) return std::nullopt;
    host = h.str();
  }
  int64_t port = 0;
  if (JS_ToInt64(ctx, &port, port_arg) != 0) return std::nullopt;
  auto to = ResolveUdp(host, port);
  if (!to.ok()) {
    ThrowMessage(ctx, fmt::format("无效的目标地址 '{}' 或端口 '{}', {}", host, port, to.status()));
    return std::nullopt;
  }
  return *to;
}

JSValue SendBuffer(JSContext* ctx, const UdpAddress* local, const UdpAddress& remote, JSValueConst data) {
  if (!scriptenv::IsBuffer(ctx, data)) return ThrowMessage(ctx, "发送的数据不是 Buffer 对象");
  auto conn = UdpConn::Dial(local, remote);
  if (!conn.ok()) return ThrowMessage(ctx, fmt::format("连接到目标地址失败: {}", conn.status()));
  auto bytes = scriptenv::BufferToBytes(ctx, data);
  if (!bytes.ok()) return ThrowMessage(ctx, fmt::format("发送的数据不是有效的 Buffer 对象, {:+}", bytes.status()));
  if (auto n = conn->Write(*bytes); !n.ok()) return ThrowMessage(ctx, fmt::format("发送数据失败: {}", n.status()));
  return JS_UNDEFINED;
}

}  // namespace service
