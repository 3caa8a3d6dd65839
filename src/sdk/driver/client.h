// The driver's half of the conversation with the platform's driver manager.
//
// One gRPC connection, dialled again by a supervisor thread whenever the
// health check gives up on it; seven request streams (schema, start, run,
// write-tag, batch-run, debug, proxy), each read by a loop thread of its own
// that hands every request to a handler thread and reads on at once; replies
// go back on the request's stream in the order the work finishes. The unary
// platform calls (events, command logs, table records) share the connection.
//
// The parts: Supervisor (supervisor.h: dial, watch, close, pause, dial
// again), Connection (connection.h: channel, stub, the calls closing
// cancels), HealthCheck (health.h), RequestStream (request_stream.h: open,
// read, reply under the send lock, close), the seven handlers and the start
// request's preparation (handlers.h), the pure decoders (decode.h) and the
// bounded TaskGroup the handlers run in (task_group.h).
//
// Thread-safety: every public operation may be called from any thread.
// Driver operations are called from handler threads, at most
// driverGrpc.maxRequests at once (a request beyond that is answered at once
// with code 400 and not run); a request still being handled when its stream
// or the connection ends runs to completion and its reply is dropped
// (logged). Stop (or the destructor) ends the supervisor and the stream
// loops and closes the connection, cancelling a health request in flight;
// the destructor also waits for the handler threads still running.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/clock.h"
#include "core/context.h"
#include "core/status.h"
#include "sdk/driver/caches.h"
#include "sdk/driver/config.h"
#include "sdk/driver/driver.h"

namespace sdk {

// What a test may replace in a client; the defaults serve production.
struct ClientOptions {
  // Starts the thread of a request handler (default: std::thread).
  std::function<std::thread(std::function<void()>)> thread_starter;
  // Measures every pause of the client: between connections, before a
  // stream is opened again, and the health check's pace. Must outlive the
  // client; nullptr means the system's clock.
  core::Clock* clock = nullptr;
};

class Client {
 public:
  // Stores the app and the driver and starts the supervisor. `cfg` (the
  // driverGrpc section, identity, group) and `tables` must outlive the client.
  static std::unique_ptr<Client> Start(App& app, std::shared_ptr<Driver> driver, Config& cfg, DeviceTables& tables,
                                       const ClientOptions& options = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Stops the supervisor and closes the connection; idempotent.
  void Stop();

  // Request streams open right now (0..7).
  int32_t streamCount() const;

  core::Status WriteEvent(const core::Context& ctx, const Event& event);
  core::Status RunLog(const core::Context& ctx, const Log& log);
  core::Status UpdateTableData(const core::Context& ctx, const std::string& table, const std::string& id,
                               const nlohmann::json& data);
  core::Status FindDevice(const core::Context& ctx, const std::string& table, const std::string& id,
                          nlohmann::json* dst);

  struct Impl;

 private:
  explicit Client(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

// The four stream headers (lower-case names), each value the lower-case
// hexadecimal form of the text's UTF-8 bytes.
std::vector<std::pair<std::string, std::string>> GrpcStreamHeaders(const std::string& serviceId,
                                                                   const std::string& projectId,
                                                                   const std::string& driverId,
                                                                   const std::string& driverName);

}  // namespace sdk
