// The two interfaces between the SDK and a driver: `Driver`, which the driver
// object implements, and `App`, which the SDK offers to the driver.
//
// Thread-safety: the SDK calls Driver operations from its request tasks, any
// number at once; a driver guards its own state. App operations may be called
// from any thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/context.h"
#include "core/status.h"
#include "sdk/entity/point.h"
#include "sdk/entity/warn.h"

namespace sdk {

class App;

class Driver {
 public:
  virtual ~Driver() = default;
  // Replaces the current run with one built from the configuration bytes of a
  // start request.
  virtual core::Status Start(const core::Context& ctx, App& app, std::string_view config) = 0;
  // Ends the current run (also at process shut-down, with a never-cancelled `ctx`).
  virtual core::Status Stop(const core::Context& ctx, App& app) = 0;
  // The driver's schema document.
  virtual core::Result<std::string> Schema(const core::Context& ctx, App& app) = 0;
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
                                            const std::string& dataId,
                                            const entity::WarnRecovery& w) = 0;
};

}  // namespace sdk
