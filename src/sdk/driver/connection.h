// One dialled connection to the driver manager: the gRPC channel, the
// DriverService stub over it, and the calls made on it that closing must
// cancel (open streams, health requests).
//
// A call registers its grpc::ClientContext for as long as it runs (a
// CallRegistration, ended by its destructor or by reset()); Close cancels
// every registered call and refuses later registrations, so a call either
// is cancelled by Close or never starts on a closed connection.
//
// Thread-safety: every operation may be called from any thread. The stub
// allows concurrent calls; a registration must end before the ClientContext
// it names is destroyed.
#pragma once

#include <grpcpp/grpcpp.h>

#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "core/context.h"
#include "core/mutex.h"
#include "core/status.h"
#include "driver/driver.grpc.pb.h"
#include "sdk/driver/config.h"

namespace sdk {

using DriverStub = driver::DriverService::Stub;

class Connection;

class CallRegistration {
 public:
  CallRegistration() = default;
  CallRegistration(std::shared_ptr<Connection> conn, grpc::ClientContext* cc) : conn_(std::move(conn)), cc_(cc) {}
  CallRegistration(CallRegistration&& o) noexcept : conn_(std::move(o.conn_)), cc_(o.cc_) { o.cc_ = nullptr; }
  CallRegistration& operator=(CallRegistration&& o) noexcept;
  CallRegistration(const CallRegistration&) = delete;
  CallRegistration& operator=(const CallRegistration&) = delete;
  ~CallRegistration() { reset(); }

  // False when the connection was already closed: do not make the call.
  explicit operator bool() const { return conn_ != nullptr; }
  void reset();

 private:
  std::shared_ptr<Connection> conn_;
  grpc::ClientContext* cc_ = nullptr;
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  // Plaintext, no credentials, messages up to driverGrpc.limit MiB each way;
  // with driverGrpc.tls.enable, TLS with the files read now (the server's
  // certificate checked against the CA, or the system's trust store, and
  // tls.serverName or the host; a client certificate when one is set).
  // The channel connects in the background; dialling does not wait for it.
  // Fails with "grpc.Dial error: ...".
  static core::Result<std::shared_ptr<Connection>> Dial(const DriverGrpcConfig& g);

  DriverStub& stub() { return *stub_; }

  // Waits until the channel is usable; an error when it failed or `ctx`
  // ended first.
  core::Status WaitReady(const core::Context& ctx);

  // Registers `cc` so that Close cancels it; an empty registration when the
  // connection is closed already.
  CallRegistration Register(grpc::ClientContext* cc) EXCLUDES(mu_);

  // Cancels every registered call and refuses new ones; idempotent.
  void Close() EXCLUDES(mu_);
  bool closed() const EXCLUDES(mu_);

 private:
  friend class CallRegistration;
  Connection(std::shared_ptr<grpc::Channel> ch, std::unique_ptr<DriverStub> stub)
      : channel_(std::move(ch)), stub_(std::move(stub)) {}
  void Unregister(grpc::ClientContext* cc) EXCLUDES(mu_);

  std::shared_ptr<grpc::Channel> channel_;
  std::unique_ptr<DriverStub> stub_;
  mutable core::Mutex mu_;
  std::set<grpc::ClientContext*> calls_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
};

// A gRPC failure in the text form the platform's tools print.
core::Status FromGrpc(const grpc::Status& st);

// The error of a call attempted on a connection that is closing.
core::Status ConnectionClosing();

}  // namespace sdk
