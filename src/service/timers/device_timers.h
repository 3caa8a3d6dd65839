// The timers of one device: every enabled timer with a script and a schedule
// runs its script's handler(client, device) periodically, on the job timer
// (millisecond periods) or on the set's cron scheduler.
//
// Each timer has its own engine instance, built once with the set; its globals
// persist from run to run. A run never enters an engine instance that another
// run is still using: a cron run that falls due while the previous run of the
// same timer is going is skipped (logged at debug level).
//
// Thread-safety: Start and Stop from the driver's start/stop (one thread at a
// time). Runs happen on scheduler threads. Stop does not wait for runs in
// progress: it interrupts them (they end at their next interrupt check or
// sleep wake-up with an error line) and they keep what they use alive. A set
// is not started again after Stop. A run ends at the timer time limit given
// to New.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/context.h"
#include "core/duration.h"
#include "core/status.h"
#include "model/model.h"
#include "timer/cron.h"
#include "timer/jobtimer.h"

namespace service {

class TimerScript;

class DeviceTimers {
 public:
  // Builds the set for a merged device of table `tableId`; timers that cannot
  // be built (script, addresses, schedule) are logged and left out. Never fails. `project` and `group`
  // name the set in its log lines; `timer_limit` bounds every run and every
  // script's top level (zero: unbounded). The schedules read the time from
  // `clock` and wait on it (tests pass a core::ManualClock); it must outlive
  // the set.
  static std::unique_ptr<DeviceTimers> New(const std::string& tableId, const model::Device& device,
                                           const std::string& project, const std::string& group,
                                           core::Duration timer_limit, core::Clock& clock);
  ~DeviceTimers();

  // Schedules every usable timer and starts the cron scheduler. Builds no
  // engine and reads no schedule text.
  core::Status Start();
  // Stops the cron scheduler and every millisecond job, and interrupts runs in progress.
  core::Status Stop();

  const std::string& tableId() const { return tableId_; }
  const std::string& deviceId() const { return deviceId_; }
  const core::Context& loggerCtx() const { return loggerCtx_; }

 private:
  explicit DeviceTimers(core::Clock& clock) : cronInst_(clock), customTimers_(clock) {}

  core::Context loggerCtx_;
  model::Device deviceConf_;
  std::string tableId_;
  std::string deviceId_;
  cron::Cron cronInst_;
  jobtimer::Timer customTimers_;
  // One usable timer: its script and its schedule, both checked when the
  // set was built.
  struct Slot {
    std::shared_ptr<TimerScript> script;
    jobtimer::TimerSpec schedule;
  };
  std::vector<Slot> timers_;  // one slot per definition; no script when skipped
};

}  // namespace service
