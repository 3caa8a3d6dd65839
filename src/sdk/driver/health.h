// The health check of one driver-manager connection: asks the manager at a
// steady pace whether it knows and serves this driver, logs what it reports,
// and watches that all seven request streams are open. Run returns when the
// connection is judged bad or its token is cancelled; the supervisor then
// closes the connection and dials again.
//
// Each request is registered with the connection, so closing the connection
// (as Stop does) cancels a request in flight at once.
//
// Thread-safety: Run and Request may be called from any thread; one Run per
// connection, on the supervisor's thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "core/context.h"
#include "core/status.h"
#include "driver/driver.pb.h"
#include "sdk/driver/config.h"
#include "sdk/driver/connection.h"

namespace sdk {

class HealthCheck {
 public:
  static constexpr int32_t kStreams = 7;

  // `cfg` must outlive the check; `streamCount` reads the open streams.
  HealthCheck(const Config& cfg, std::function<int32_t()> streamCount)
      : cfg_(cfg), streamCount_(std::move(streamCount)) {}

  // One HealthCheck call with a deadline of driverGrpc.health.requestTime.
  core::Result<driver::HealthCheckResponse> Request(const std::shared_ptr<Connection>& conn);

  // Runs until `connCtx` is cancelled or the connection is judged bad;
  // true when the manager answered at least once.
  bool Run(const std::shared_ptr<Connection>& conn, const core::Context& connCtx);

 private:
  const Config& cfg_;
  std::function<int32_t()> streamCount_;
};

}  // namespace sdk
