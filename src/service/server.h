// The UDP server of one driver run: the listening port, one receive loop
// thread, the pool of parse engines; every datagram goes through the parse
// pipeline and its points to WritePoints.
//
// Thread-safety: start and stop are called by the driver (any thread, not at
// once); the receive loop is the only user of the parser and the pool. stop
// closes the socket, waits for the loop to end and frees the port.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "core/context.h"
#include "sdk/driver/driver.h"
#include "service/context/managed_context.h"
#include "service/device_mgr.h"
#include "service/parse.h"
#include "service/script_vm.h"
#include "service/udp_socket.h"

namespace service {

class Server {
 public:
  Server(int64_t port, std::chrono::milliseconds writeTimeout, sdk::App& app,
         context::ManagedContext* managedCtx, std::shared_ptr<const DeviceMgr> devices,
         std::shared_ptr<const Program> parseProgram, std::string group);
  ~Server();  // stops

  core::Status start(const core::Context& ctx);
  void stop();

 private:
  void accept();

  const int64_t port_;
  const std::chrono::milliseconds writeTimeout_;
  sdk::App& app_;
  context::ManagedContext* managedCtx_;
  std::shared_ptr<const DeviceMgr> devices_;
  std::shared_ptr<const Program> program_;
  const std::string group_;
  std::atomic<int32_t> state_{0};
  std::shared_ptr<UdpSocket> conn_;
  std::thread loop_;
};

}  // namespace service
