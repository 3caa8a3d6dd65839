// The driver object the platform starts, stops and sends commands to.
//
// Holds what lives as long as the process (the listening port, the script
// context registry) and the run of the current start (the UDP server with its
// device registry). The command sender and the device timers join it with
// their own work.
//
// Thread-safety: Start and Stop take the driver's lock exclusively for their
// whole run; operations that use the current run take it shared.
#pragma once

#include <cstdint>
#include <memory>
#include <shared_mutex>

#include "sdk/driver/driver.h"
#include "service/context/managed_context.h"
#include "service/server.h"

namespace service {

class UdpDriver final : public sdk::Driver {
 public:
  explicit UdpDriver(int64_t port) : port_(port) {}

  core::Status Start(const core::Context& ctx, sdk::App& app, std::string_view config) override;
  core::Status Stop(const core::Context& ctx, sdk::App& app) override;
  // The schema text, the same every time; takes no lock.
  core::Result<std::string> Schema(const core::Context& ctx, sdk::App& app) override;

  int64_t port() const { return port_; }
  context::ManagedContext& managedCtx() { return managedCtx_; }

 private:
  void StopLocked();

  const int64_t port_;
  std::shared_mutex lock_;
  context::ManagedContext managedCtx_;
  std::unique_ptr<Server> server_;
};

// NewUDPDriver(port)
std::shared_ptr<UdpDriver> NewUDPDriver(int64_t port);

}  // namespace service
