// The command sender: turns a platform command for one device into one UDP
// datagram by running the device table's command script.
//
// Each table's script is compiled once at driver start (`CommandTables::addTable`); every
// command then runs it in a fresh engine instance of its own, so nothing a
// command leaves behind reaches the next one. The script's `handler` returns
// the datagram as a Buffer; the sender writes it from the device's local
// address (if configured) to the device's host and port.
//
// Thread-safety: `Replace` only while no `sendCommand` runs (the driver calls it
// under its exclusive lock); any number of `sendCommand` at once otherwise.
// A command that is still running when its context's deadline passes is
// aborted inside the script. `BeginStopping` and `EndStopping` may be called
// from any thread at any time.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "core/context.h"
#include "core/status.h"
#include "model/model.h"
#include "service/script/command_script.h"

namespace service {

// The devices and compiled command scripts of one start's tables. Built
// before the start replaces the running configuration, then handed to the
// sender whole.
//
// Thread-safety: built by one thread; read-only once handed to the sender.
class CommandTables {
 public:
  // Registers the devices of a merged table and compiles its command script
  // (a compile error is logged and kept for the table's commands).
  void addTable(const core::Context& ctx, const model::Model& table);

 private:
  friend class CommandSender;
  struct TableProgram {
    std::string err;  // compile error text, empty when compiled
    std::shared_ptr<const scriptenv::Program> pg;
  };
  std::map<std::string, model::Device> devices_;
  std::map<std::string, TableProgram> tablePrograms_;
};

class CommandSender {
 public:
  // Replaces every table and device by those of a start: a command for a
  // device the start no longer has fails as unknown.
  void Replace(CommandTables tables) { tables_ = std::move(tables); }

  // Runs one command; no error means the datagram was handed to the network.
  // A failed write is logged and fails with "发送数据失败: ..."; running out
  // of memory fails the command, never the process.
  core::Status sendCommand(const core::Context& ctx, const std::string& serialNo, const std::string& tableId,
                           const std::string& deviceId, const model::Command& command) const;

  // From BeginStopping until the matching EndStopping, every command script
  // that is running or starts is stopped at once (its command fails with the
  // stopped-script text). A driver start or stop brackets its wait for the
  // commands in flight with these, so no script can hold it up. Calls nest.
  void BeginStopping();
  void EndStopping();

 private:
  CommandTables tables_;
  mutable CommandRuns runs_;

  core::Status send(const core::Context& ctx, const std::string& serialNo, const std::string& tableId,
                    const std::string& deviceId, const model::Command& command) const;
};

}  // namespace service
