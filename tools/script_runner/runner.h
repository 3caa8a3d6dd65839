// The script runner's core: runs a table's parse script on datagrams through
// the driver's own parse pipeline and point writing, with a queue that turns
// every publish into an output line, and runs a command script against a
// command record without sending anything.
//
// Output lines (also the golden-file form):
//   datagram 1 from 127.0.0.1:50000: 4d3100d70800
//     publish data/default/meter/meter-1 {"id":"meter-1",...}
//     WARN <a log line of the pipeline or the script>
//     reply 15                       (client.send of the parse script)
//     dropped: <why the pipeline refused the datagram>
//     not published: <why point writing refused a point>
//
// Thread-safety: a ParseRun, and RunCommand, install the process's default
// logger and are used by one thread; one run at a time per process.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "core/status.h"
#include "logger/logger.h"
#include "service/net/udp_socket.h"

namespace scriptrunner {

// Receives each output line (without a line break).
using LineSink = std::function<void(const std::string&)>;

// The instance configuration of a start request read from `path`; any text
// "@file:NAME" in it stands for the contents of NAME (relative to the
// configuration's folder), so scripts can live in .js files next to it. A
// missing file named under the key `replaced` (the setting a --script option
// replaces, such as "parseHandler") is read as an empty text.
core::Result<std::string> LoadInstance(const std::string& path, const std::string& replaced = "");

struct ParseOptions {
  std::string project = "default";
  std::optional<std::string> script;  // replaces the configuration's parse script
  std::optional<int64_t> time;        // published instead of "now" when a record has no time
  logger::LogLevel level = logger::InfoLevel;
  // Time limit of one datagram's script run; a run stopped by it drops the datagram.
  std::chrono::milliseconds timeout{1000};
  // Where replies (client.send) are caught: a loopback sender address that
  // this run binds, so replies are printed instead of leaving the machine.
  std::string replyAddress = "127.0.0.1:50000";
};

class ParseRun {
 public:
  // Decodes the configuration, registers its devices and compiles the parse
  // script. Failures carry the driver's texts ("解析数据处理脚本失败, ...").
  static core::Result<std::unique_ptr<ParseRun>> New(const std::string& instanceJson, const ParseOptions& o,
                                                     LineSink out);
  ~ParseRun();

  // The sender address the script sees when no other is given.
  const service::UdpAddress& defaultSender() const;
  // Runs one datagram from `from`; `label` opens its block of lines.
  void Datagram(const std::string& label, const service::UdpAddress& from, std::span<const uint8_t> data);

 private:
  struct State;
  explicit ParseRun(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};

struct CommandOptions {
  std::string table;  // may be empty when the device id names one device
  std::string device;
  std::string commandJson;
  std::string serialNo = "1";
  std::optional<std::string> script;  // replaces the table's command script
  std::chrono::milliseconds timeout{10000};
  logger::LogLevel level = logger::InfoLevel;
};

// Runs the table's command script for the device as the driver would and
// prints, instead of sending them, every client.send ("client.send HOST:PORT
// HEX") and the returned datagram ("datagram to HOST:PORT: HEX"). Fails with
// the command sender's texts.
core::Status RunCommand(const std::string& instanceJson, const CommandOptions& o, LineSink out);

}  // namespace scriptrunner
