// A driver-manager emulator: the gRPC server side of the driver's platform
// connection. It serves the seven request streams and the unary calls,
// answers health checks with a selectable verdict, and lets its user send
// requests down the streams and read the replies and the calls it received.
// Integration tests use it in place of the platform; `dm-emulator` wraps it
// for the demo.
//
// Thread-safety: every operation may be called from any thread. `on_event`
// is called from gRPC server threads; it must not call back into Stop.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/status.h"

namespace dm {

// A unary call the emulator received: method name and the request's data.
struct Call {
  std::string method;   // "Event", "CommandLog", "UpdateTableData", "FindTableData", "HealthCheck"
  std::string project;  // Request.project / projectId
  std::string data;     // Request.data, or "table/id" for FindTableData
};

// Serving over TLS: PEM files read when the emulator starts.
struct ServerTls {
  std::string cert;       // certificate (chain) presented to the driver
  std::string key;        // its private key, not encrypted
  std::string client_ca;  // when set: a client certificate signed by it is required
};

class Emulator {
 public:
  // Listens on `address` ("127.0.0.1:0" picks a free port); over TLS when
  // `tls` is given.
  static core::Result<std::unique_ptr<Emulator>> Start(const std::string& address, const ServerTls* tls = nullptr);
  ~Emulator();

  int port() const;

  // Health verdict: 0 UNKNOWN, 1 SERVING, 2 NOT_SERVING, 3 SERVICE_UNKNOWN;
  // errors as (code, message). `fail` answers every health call with an error.
  void SetHealth(int status, std::vector<std::pair<int, std::string>> errors = {}, bool fail = false);
  // The reply to a unary method: status, info and result bytes.
  void SetUnaryReply(const std::string& method, bool status, const std::string& info, const std::string& result);

  // Requests down the streams; the request identifier, or an error when the
  // stream is not open.
  core::Result<std::string> Schema();
  core::Result<std::string> StartDriver(const std::string& config);
  core::Result<std::string> Run(const std::string& table, const std::string& id, const std::string& serialNo,
                                const std::string& command, bool writeTag = false);
  core::Result<std::string> BatchRun(const std::string& table, const std::vector<std::string>& ids,
                                     const std::string& serialNo, const std::string& command);
  core::Result<std::string> Debug(const std::string& data);
  core::Result<std::string> HttpProxy(const std::string& type, const std::string& headers, const std::string& data);

  // The reply envelope of a request, waiting up to `timeout`.
  std::optional<std::string> WaitReply(const std::string& request, std::chrono::milliseconds timeout);
  // Request identifiers in the order their replies arrived.
  std::vector<std::string> ReplyOrder() const;

  int OpenStreams() const;
  bool WaitStreams(int n, std::chrono::milliseconds timeout) const;
  // How many times the driver opened a stream, over all streams.
  int StreamOpens() const;
  // Waits until the driver has opened streams `n` times in all.
  bool WaitStreamOpens(int n, std::chrono::milliseconds timeout) const;
  // Ends one stream from the server side ("SchemaStream", "RunStream", ...).
  void CloseStream(const std::string& method);
  // The metadata the driver sent when it last opened `method`.
  std::map<std::string, std::string> Headers(const std::string& method) const;

  std::vector<Call> Calls() const;
  int HealthChecks() const;
  bool WaitHealthChecks(int n, std::chrono::milliseconds timeout) const;
  // While held, a health check is answered only after release (or Stop);
  // a caller that gives up first is counted as a cancelled check.
  void HoldHealth(bool hold);
  bool WaitHealthCancelled(int n, std::chrono::milliseconds timeout) const;

  // Human-readable events (stream opened/closed, replies, calls).
  std::function<void(const std::string&)> on_event;

  void Stop();

  struct Impl;

 private:
  explicit Emulator(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace dm
