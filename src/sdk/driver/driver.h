// The two interfaces between the SDK and a driver: `Driver`, which the driver
// object implements, and `App`, which the SDK offers to the driver.
//
// Thread-safety: the SDK calls Driver operations from its request tasks, any
// number at once; a driver guards its own state. App operations may be called
// from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/context.h"
#include "core/status.h"
#include "json/stream.h"
#include "sdk/entity/point.h"
#include "sdk/entity/warn.h"

namespace sdk {

class App;

// A run or write-tag request as the driver sees it. `Command` holds the
// request's command bytes unread.
struct Command {
  std::string Table;
  std::string Id;
  std::string SerialNo;
  std::string Command;
};

// A batch-run request: one command for several devices of a table.
struct BatchCommand {
  std::string Table;
  std::vector<std::string> Ids;
  std::string SerialNo;
  std::string Command;
};

// Header name -> values of a proxied HTTP request.
using HttpHeaders = std::map<std::string, std::vector<std::string>>;

// The result of a driver operation: any JSON value (null for "no result").
using ResultValue = nlohmann::json;

// An event reported to the platform.
struct Event {
  std::string Table;
  std::string ID;
  std::string EventID;
  int64_t UnixTime = 0;
  nlohmann::json Data;
};

// The outcome of a command (the command log).
struct Log {
  std::string SerialNo;
  std::string Status;
  int64_t UnixTime = 0;
  std::string Desc;
};

// A driver's own reading of one start request's configuration, done while
// the SDK reads the text for itself, so that a large configuration is parsed
// once. The SDK hands over the devices of every table (the elements of each
// "devices" array of an element of the top-level "tables" array, member names
// in any letter case, see json::ParseDetached) one by one as they are read,
// then, when it accepts the configuration, the rest of the document: a tree
// in which those arrays are empty. A configuration the SDK refuses never gets
// that far, and the reader is dropped.
//
// Thread-safety: called on one thread at a time (the SDK's reading thread,
// then the start's handler task).
class StartReader : public json::ElementSink {
 public:
  // The rest of the document; the array addresses handed to Begin and
  // Element are its nodes. Called once, after every element.
  virtual void Document(const nlohmann::json& document) = 0;
};

class Driver {
 public:
  virtual ~Driver() = default;
  // Replaces the current run with one built from the configuration bytes of a
  // start request.
  virtual core::Status Start(const core::Context& ctx, App& app, std::string_view config) = 0;
  // A reader for the next start request's configuration, or nullptr (the
  // default): StartRead is then not called and Start reads the text itself.
  virtual std::unique_ptr<StartReader> NewStartReader() { return nullptr; }
  // Start with what `read` (from NewStartReader) was handed of `config`.
  virtual core::Status StartRead(const core::Context& ctx, App& app, std::string_view config,
                                 std::unique_ptr<StartReader> read) {
    (void)read;
    return Start(ctx, app, config);
  }
  // Ends the current run (also at process shut-down, with a never-cancelled `ctx`).
  virtual core::Status Stop(const core::Context& ctx, App& app) = 0;
  // The driver's schema document.
  virtual core::Result<std::string> Schema(const core::Context& ctx, App& app) = 0;
  // One command for one device.
  virtual core::Result<ResultValue> Run(const core::Context& ctx, App& app, const Command& cmd) = 0;
  virtual core::Result<ResultValue> WriteTag(const core::Context& ctx, App& app, const Command& cmd) = 0;
  virtual core::Result<ResultValue> BatchRun(const core::Context& ctx, App& app, const BatchCommand& cmd) = 0;
  virtual core::Result<ResultValue> Debug(const core::Context& ctx, App& app, std::string_view data) = 0;
  virtual core::Result<ResultValue> HttpProxy(const core::Context& ctx, App& app, const std::string& type,
                                              const HttpHeaders& headers, std::string_view data) = 0;
};

class App {
 public:
  virtual ~App() = default;
  virtual std::string GetProjectId() const = 0;
  // Runs the driver until SIGINT or SIGTERM, stops everything and ends the
  // process with status 0.
  [[noreturn]] virtual void Start(std::shared_ptr<Driver> driver) = 0;
  // Publishes a device's values as one data message (see point_writer.h).
  virtual core::Status WritePoints(const core::Context& ctx, const entity::Point& p) = 0;
  virtual core::Status WriteWarning(const core::Context& ctx, const entity::Warn& w) = 0;
  virtual core::Status WriteWarningRecovery(const core::Context& ctx, const std::string& tableId,
                                            const std::string& dataId, const entity::WarnRecovery& w) = 0;
  // Unary calls to the driver manager (the caller's token unchanged).
  virtual core::Status WriteEvent(const core::Context& ctx, const Event& event) = 0;
  virtual core::Status RunLog(const core::Context& ctx, const Log& log) = 0;
  virtual core::Status UpdateTableData(const core::Context& ctx, const std::string& table, const std::string& id,
                                       const nlohmann::json& data) = 0;
  // Looks up a record of a table; its JSON is stored in `*dst`.
  virtual core::Status FindDevice(const core::Context& ctx, const std::string& table, const std::string& id,
                                  nlohmann::json* dst) = 0;
  // Driver log lines on the queue under "logs", project, level, table, id.
  // Never fail: a message without a JSON form or a failed send is dropped.
  virtual void LogDebug(const std::string& table, const std::string& id, const nlohmann::json& message) = 0;
  virtual void LogInfo(const std::string& table, const std::string& id, const nlohmann::json& message) = 0;
  virtual void LogWarn(const std::string& table, const std::string& id, const nlohmann::json& message) = 0;
  virtual void LogError(const std::string& table, const std::string& id, const nlohmann::json& message) = 0;
};

}  // namespace sdk
