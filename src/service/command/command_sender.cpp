/*
 * Carries out a device command: looks up the device and its table's compiled script, resolves the
 * addresses, runs the script to get the bytes and writes them as one UDP datagram.
 * CommandTables::addTable fills the two maps that `send` reads later, and a script that failed to
 * compile stays there as an error text for its commands to return. `sendCommand` wraps `send` so
 * that standard exceptions come back as a failed status. Running scripts are tracked in `runs_`,
 * which is how the stopping calls reach them.
 */
#include "service/command/command_sender.h"

#include <fmt/format.h>

#include <new>

#include "core/assign_or_return.h"
#include "logger/logger.h"
#include "scriptenv/program.h"
#include "service/net/device_address.h"
#include "service/net/log_limit.h"
#include "service/net/udp_socket.h"

namespace service {

// Works on the same `runs_` that `send` hands to RunCommandScript; a script run outside it would
// not be stopped.
void CommandSender::BeginStopping() { runs_.BeginStopping(); }

void CommandSender::EndStopping() { runs_.EndStopping(); }

void CommandTables::addTable(const core::Context& ctx, const model::Model& table) {
  // Devices are keyed by table and device together: table "t1" and device "d7" give "t1#d7", so
  // equal device ids in two tables don't collide. A repeated pair overwrites the earlier entry.
  for (const model::Device& d : table.Devices) devices_[fmt::format("{}#{}", table.Id, d.Id)] = d;
  TableProgram tp;
  auto pg = scriptenv::CompileProgram(table.Config.Settings.CommandScript, fmt::format("{}-command-script", table.Id));
  if (pg.ok()) {
    tp.pg = std::move(*pg);
  } else {
    // `pg` stays null in this case, and `send` tests `err` before it dereferences `pg`. The table
    // is stored all the same, so its commands fail with the compile error and not as an unknown
    // table.
    tp.err = pg.status().message();
    logger::WithContext(ctx).Errorf("编译设备表 '{}' 的指令脚本失败: {}", table.Id, tp.err);
  }
  tablePrograms_[table.Id] = std::move(tp);
}

core::Status CommandSender::sendCommand(const core::Context& ctx, const std::string& serialNo,
                                        const std::string& tableId, const std::string& deviceId,
                                        const model::Command& command) const {
  try {
    return send(ctx, serialNo, tableId, deviceId, command);
  } catch (const std::bad_alloc&) {
    return core::Error("执行指令失败, 内存不足");
  } catch (const std::exception& e) {
    return core::Errorf("执行指令失败, {}", e.what());
  }
}

core::Status CommandSender::send(const core::Context& ctx, const std::string& serialNo, const std::string& tableId,
                                 const std::string& deviceId, const model::Command& command) const {
  const logger::Logger log = logger::WithContext(ctx);
  const auto dev = tables_.devices_.find(fmt::format("{}#{}", tableId, deviceId));
  if (dev == tables_.devices_.end()) {
    return core::Errorf("未在设备表 '{}' 中未找到设备 '{}', 请确保添加设备后重启驱动", tableId, deviceId);
  }
  const auto tp = tables_.tablePrograms_.find(tableId);
  if (tp == tables_.tablePrograms_.end()) {
    log.Errorf("发送指令: 设备表={},设备={},serialNo={}. 找到了设备的信息, 但未找到所在设备表的信息, 这是个 BUG",
               tableId, deviceId, serialNo);
    return core::Errorf("未找到设备表 '{}' 的信息, 请报告给我们", tableId);
  }
  if (!tp->second.err.empty()) return core::Errorf("指令脚本编译失败, {}", tp->second.err);

  // Resolved before the script runs, so a device without a usable address fails without running
  // any script code.
  ASSIGN_OR_RETURN(const DeviceAddress addr,
                   ResolveDeviceAddress(dev->second.Config.Settings, AddressOrder::kTargetFirst,
                                        fmt::format("设备 '{}' 未配置目标主机地址或端口号", deviceId)));
  const std::string& host = addr.host;
  const int64_t port = addr.port;

  // The command as the script sees it: its JSON form as a plain object.
  ASSIGN_OR_RETURN(
      const std::vector<uint8_t> bytes,
      RunCommandScript(ctx, log, runs_, *tp->second.pg,
                       CommandCall{serialNo, tableId, deviceId, host, port, model::EncodeCommand(command)}));
  // Built once, as the debug line and the info line both show it.
  const std::string shown = BytesText(bytes);
  if (log.IsLevelEnabled(logger::DebugLevel)) {
    log.Debugf("执行指令: 设备表={},设备={},serialNo={}. 发送指令内容, {}", tableId, deviceId, serialNo, shown);
  }
  log.Infof("执行指令: 设备表={},设备={},serialNo={}. 目标主机 {}:{}, 发送内容, {}", tableId, deviceId, serialNo, host,
            port, shown);

  // Without a configured local address the null pointer leaves the choice to the system.
  auto conn = UdpConn::Dial(addr.local ? &*addr.local : nullptr, addr.target);
  if (!conn.ok()) {
    log.Errorf("执行指令: 设备表={},设备={},serialNo={}. 连接目标主机失败, {}:{}, {:+}", tableId, deviceId, serialNo,
               host, port, conn.status());
    return core::Errorf("连接目标主机失败, {}", conn.status());
  }
  auto n = conn->Write(bytes);
  if (!n.ok()) {
    log.Errorf("执行指令: 设备表={},设备={},serialNo={}. 发送数据失败, {:+}", tableId, deviceId, serialNo, n.status());
    // Not a success: the device got nothing.
    return core::Errorf("发送数据失败: {}", n.status());
  }
  log.Infof("执行指令: 设备表={},设备={},serialNo={}. 发送数据完成, 发送字节数 {} byte, 实际发送 {} byte", tableId,
            deviceId, serialNo, bytes.size(), *n);
  // UDP has no acknowledgement: success means that the write was accepted, not that the device
  // received the datagram.
  return core::Status::Ok();
}

}  // namespace service
