// One usable timer of a device: its own engine instance, in which the timer
// script's top level has run once, the script's `handler`, the device object
// handed to every run and the client made at the first run. Every run calls
// handler(client, device); `client.send(data)` sends a datagram to the device
// from its local address, if configured.
//
// Thread-safety: one run at a time (the caller holds running() for the run),
// on any thread; Interrupt from any thread at any time.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "core/duration.h"
#include "core/mutex.h"
#include "core/status.h"
#include "logger/logger.h"
#include "model/model.h"

namespace service {

class TimerScript {
 public:
  // Compiles the timer's script for the merged device of table `tableId`,
  // runs its top level (bounded by `limit`, the timer time limit; zero or
  // less: unbounded) and resolves the device's addresses; the failure texts
  // name the failed step. Every run is bounded by the same limit.
  static core::Result<std::shared_ptr<TimerScript>> Build(const std::string& tableId, const model::Device& device,
                                                          const model::TimerConfig& timer, core::Duration limit);
  ~TimerScript();
  TimerScript(const TimerScript&) = delete;
  TimerScript& operator=(const TimerScript&) = delete;

  const std::string& name() const;
  // Held for a run: one run at a time in this instance.
  core::Mutex& running();
  // One run, bounded by the timer time limit; the caller holds running(). A
  // failure, the time limit and running out of memory included, is logged;
  // nothing escapes to the scheduler thread.
  void Run(const logger::Logger& log) REQUIRES(running());
  // Stops the run in progress, if any (it ends at its next interrupt check or
  // sleep wake-up with an error line).
  void Interrupt();

  struct State;

 private:
  explicit TimerScript(std::unique_ptr<State> s);
  std::unique_ptr<State> s_;
};

}  // namespace service
