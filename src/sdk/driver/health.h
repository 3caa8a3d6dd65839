// The health check of one driver-manager connection: asks the manager at a
// steady pace whether it knows and serves this driver, logs what it reports,
// and watches that all seven request streams are open. Run returns when the
// connection is judged bad or its token is cancelled; the supervisor then
// closes the connection and dials again.
//
// Each request is registered with the connection, so closing the connection
// (as Stop does) cancels a request in flight at once.
//
// Its pace (the pauses of driverGrpc.waitTime and the time of the next
// stream check) is read on the injected clock: the system's in the program,
// a manual one in tests. The requests' own deadlines are the system's.
//
// Thread-safety: Run and Request may be called from any thread; one Run per
// connection, on the supervisor's thread. The clock is shared and used from
// whichever thread runs the check.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "core/clock.h"
#include "core/context.h"
#include "core/status.h"
#include "driver/driver.pb.h"
#include "sdk/driver/config.h"
#include "sdk/driver/connection.h"

namespace sdk {

class HealthCheck {
 public:
  static constexpr int32_t kStreams = 7;

  // `cfg` and `clock` must outlive the check; `streamCount` reads the open
  // streams; `clock` measures the pauses and the stream-check interval.
  HealthCheck(const Config& cfg, std::function<int32_t()> streamCount, core::Clock& clock = core::SystemClock())
      : cfg_(cfg), streamCount_(std::move(streamCount)), clock_(clock) {}

  // One HealthCheck call with a deadline of driverGrpc.health.requestTime.
  core::Result<driver::HealthCheckResponse> Request(const std::shared_ptr<Connection>& conn);

  // Runs until `conn_ctx` is cancelled or the connection is judged bad;
  // true when the manager answered at least once.
  bool Run(const std::shared_ptr<Connection>& conn, const core::Context& conn_ctx);

 private:
  const Config& cfg_;
  std::function<int32_t()> streamCount_;
  core::Clock& clock_;
};

}  // namespace sdk
