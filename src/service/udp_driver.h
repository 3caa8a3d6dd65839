// The driver object the platform starts, stops and sends commands to.
//
// Holds what lives as long as the process (the listening port, the script
// context registry, the command sender with the tables of every start) and
// the run of the current start (the UDP server with its device registry, the
// device timer sets).
//
// A start builds and checks the whole new configuration (decoding, the parse
// script, the device registry, every table's command script, every timer's
// script and schedule) before it touches the running one. A configuration
// that fails is refused and the running one serves on; one that passes
// replaces it, the new UDP server taking over the sockets of the old one so
// that no datagram is lost (see receive/server.h for the switch point).
//
// Thread-safety: Start builds the new configuration without the driver's
// lock (one start at a time), then takes the lock exclusively to replace the
// running one; Stop
// takes it exclusively for its whole run; Run takes it shared, so commands
// run concurrently with each other but never during a switch or a stop. A
// waiting Start or Stop goes before commands that arrive after it, so a flow
// of slow commands cannot keep it out. Taking the lock stops the command
// scripts in flight (those commands fail), and a switch or stop stops the
// parse and timer scripts that are running, so they end in bounded time
// whatever the scripts do. A refused start stops nothing. Schema, Unready
// and the unsupported operations take no lock.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/mutex.h"
#include "logger/logger.h"
#include "model/model.h"
#include "sdk/driver/config.h"
#include "sdk/driver/driver.h"
#include "sdk/metrics/metrics.h"
#include "service/command/command_sender.h"
#include "service/driver_lock.h"
#include "service/receive/server.h"
#include "service/timers/device_timers.h"

namespace context {
class ManagedContext;
}  // namespace context

namespace service {

// What a driver takes from the process's configuration. The driver reads no
// process-wide settings itself: the program passes these in.
struct DriverSettings {
  // The project id in the timers' log lines.
  std::string project;
  // The group id at the moment it is asked (the platform may set it when it
  // starts the driver); none: no group.
  std::function<std::string()> group;
  // The bound of one timer run and of a timer script's top level; zero: none.
  core::Duration timer_timeout = sdk::ScriptConfig{}.TimerTimeout;
  // What the device timers read the time from and wait on (tests pass a
  // core::ManualClock); never null, and it must outlive the driver.
  core::Clock* clock = &core::SystemClock();
};

class UdpDriver final : public sdk::Driver {
 public:
  explicit UdpDriver(int64_t port, ServerOptions options = {}, DriverSettings settings = {});
  ~UdpDriver() override;

  core::Status Start(const core::Context& ctx, sdk::App& app, std::string_view config) override EXCLUDES(start_mu_);
  // The instance is decoded in the SDK's parse of the start request.
  std::unique_ptr<sdk::StartReader> NewStartReader() override;
  // Start with the instance `read` decoded (one from NewStartReader); the
  // same outcome, log lines and errors as Start with the text.
  core::Status StartRead(const core::Context& ctx, sdk::App& app, std::string_view config,
                         std::unique_ptr<sdk::StartReader> read) override EXCLUDES(start_mu_);
  core::Status Stop(const core::Context& ctx, sdk::App& app) override;
  // The schema text, the same every time; takes no lock.
  core::Result<std::string> Schema(const core::Context& ctx, sdk::App& app) override;
  // Sends one command through the command sender and reports the outcome to
  // the platform's driver log; the result is an empty object.
  core::Result<sdk::ResultValue> Run(const core::Context& ctx, sdk::App& app, const sdk::Command& cmd) override;
  // Not supported by this driver: fixed errors.
  core::Result<sdk::ResultValue> WriteTag(const core::Context& ctx, sdk::App& app, const sdk::Command& cmd) override;
  core::Result<sdk::ResultValue> BatchRun(const core::Context& ctx, sdk::App& app,
                                          const sdk::BatchCommand& cmd) override;
  core::Result<sdk::ResultValue> Debug(const core::Context& ctx, sdk::App& app, std::string_view data) override;
  core::Result<sdk::ResultValue> HttpProxy(const core::Context& ctx, sdk::App& app, const std::string& type,
                                           const sdk::HttpHeaders& headers, std::string_view data) override;

  // What keeps the driver from being ready: one line when no run serves
  // because the last start failed with nothing to keep (no run before it, or
  // the port could not be bound), else nothing. Any thread.
  std::vector<std::string> Unready() const EXCLUDES(state_mu_);

  int64_t port() const { return port_; }
  context::ManagedContext& managedCtx() { return *managedCtx_; }
  size_t TimerSets() EXCLUDES(lock_) {
    WriterFirstMutex::Reader lk(lock_);
    return deviceTimers_.size();
  }

 private:
  // Holds the driver's lock for a start or stop, taken after the command
  // scripts that hold it have been stopped.
  class SCOPED_CAPABILITY StartStopLock {
   public:
    explicit StartStopLock(UdpDriver& d) ACQUIRE(d.lock_);
    ~StartStopLock() RELEASE();
    StartStopLock(const StartStopLock&) = delete;
    StartStopLock& operator=(const StartStopLock&) = delete;

   private:
    WriterFirstMutex& mu_;
  };
  void StopLocked() REQUIRES(lock_);
  // A start's new run, built and checked before it replaces the running one.
  struct NextRun {
    std::unique_ptr<Server> server;  // not started
    CommandTables tables;
    std::map<std::string, std::unique_ptr<DeviceTimers>> timers;
  };
  // Builds `instance` (decoded from `config`, or the decoder's error); the
  // start's error (logged) when it cannot run. Touches nothing of the
  // running configuration.
  core::Result<NextRun> Build(const core::Context& ctx, const logger::Logger& log, sdk::App& app,
                              std::string_view config, core::Result<model::DriverInstance> instance);
  // Start and StartRead: `decode` gives the instance of `config`.
  core::Status StartWith(const core::Context& ctx, sdk::App& app, std::string_view config,
                         const std::function<core::Result<model::DriverInstance>()>& decode) EXCLUDES(start_mu_);
  // Records why no run serves after a failed start (empty: a run serves).
  void SetNotRunning(std::string reason) EXCLUDES(state_mu_);

  // The group id now, from the settings.
  std::string Group() const { return settings_.group ? settings_.group() : std::string(); }

  const int64_t port_;
  const ServerOptions options_;
  const DriverSettings settings_;
  // One start at a time, from its build to its switch, so that start
  // requests take effect one after another, as when a start held the
  // driver's lock throughout. Taken before lock_.
  core::Mutex start_mu_;
  WriterFirstMutex lock_;
  // The script context store; made with the driver, never empty.
  const std::unique_ptr<context::ManagedContext> managedCtx_;
  CommandSender cmdSender_;
  std::unique_ptr<Server> server_ GUARDED_BY(lock_);
  // Device key "table#device" -> the device's timer set. Emptied at every
  // start (after the previous sets stopped), so only the timers of the
  // current configuration exist.
  std::map<std::string, std::unique_ptr<DeviceTimers>> deviceTimers_ GUARDED_BY(lock_);
  mutable core::Mutex state_mu_;
  // Why no run serves after the last start failed; empty while one serves or
  // before any start failed.
  std::string not_running_ GUARDED_BY(state_mu_);
  // The script engines' memory in the metrics, and the driver's readiness.
  metrics::ProbeHandle probe_;
};

// NewUDPDriver(port); `options` shape every UDP server the driver starts.
std::shared_ptr<UdpDriver> NewUDPDriver(int64_t port, ServerOptions options = {}, DriverSettings settings = {});

}  // namespace service
