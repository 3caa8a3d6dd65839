#include "service/udp_driver.h"

#include <mutex>

namespace service {

core::Status UdpDriver::Stop(const core::Context&, sdk::App&) {
  std::unique_lock lk(lock_);
  return core::Status::Ok();
}

std::shared_ptr<UdpDriver> NewUDPDriver(int64_t port) { return std::make_shared<UdpDriver>(port); }

}  // namespace service
