// The driver object the platform starts, stops and sends commands to.
//
// Holds what lives as long as the process (the listening port). The receive
// path, the registry, the script contexts, the command sender and the timers
// are added to it as they are built.
//
// Thread-safety: Start and Stop are exclusive, other operations shared.
#pragma once

#include <cstdint>
#include <shared_mutex>

#include "sdk/driver/driver.h"

namespace service {

class UdpDriver final : public sdk::Driver {
 public:
  explicit UdpDriver(int64_t port) : port_(port) {}

  // Nothing runs before the first start: stopping succeeds at once.
  core::Status Stop(const core::Context& ctx, sdk::App& app) override;

  int64_t port() const { return port_; }

 private:
  const int64_t port_;
  std::shared_mutex lock_;
};

// NewUDPDriver(port)
std::shared_ptr<UdpDriver> NewUDPDriver(int64_t port);

}  // namespace service
