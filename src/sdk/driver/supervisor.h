// The connection supervisor: dials the driver manager, runs one connection
// (the stream loops and the health check) until the health check gives up on
// it, closes it, pauses, and dials again, until stopped.
//
// One connection, in order: with TLS on, a trial handshake (a refusal is
// this connection's error, "驱动管理 TLS 握手失败: host:port: <why>"); dial (under the connection lock, logging
// "连接driver: 配置=..."); start the stream loops with a connection token,
// a cancellable child of the supervisor token; run the health check on the
// supervisor's thread; then cancel the connection token, close the
// connection (which ends every open stream and health request) and wait for
// the stream loops. The pause before the next dial comes from the injected
// Backoff, measured on the injected clock (the system's in the program, a
// manual one in tests); it starts over after a connection the manager
// answered on.
//
// Thread-safety: Start once; Stop from any thread, idempotent, not from a
// stream loop. current() from any thread. The clock is shared; the
// supervisor's thread waits on it.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include "core/backoff.h"
#include "core/clock.h"
#include "core/context.h"
#include "core/mutex.h"
#include "core/status.h"
#include "sdk/driver/config.h"
#include "sdk/driver/connection.h"

namespace sdk {

class Supervisor {
 public:
  // Starts the stream loops of a fresh connection; the returned function
  // waits for them to end (called once the connection is closed).
  using StartStreams =
      std::function<std::function<void()>(const std::shared_ptr<Connection>&, const core::Context& conn_ctx)>;
  // Watches the connection; returns when it is judged bad or `conn_ctx` ends,
  // telling whether the manager answered on it at least once.
  using Watch = std::function<bool(const std::shared_ptr<Connection>&, const core::Context& conn_ctx)>;

  // `cfg` and `clock` must outlive the supervisor; `clock` measures the
  // pauses between connections.
  Supervisor(const Config& cfg, core::Backoff backoff, StartStreams start_streams, Watch watch,
             core::Clock& clock = core::SystemClock());
  ~Supervisor();
  Supervisor(const Supervisor&) = delete;
  Supervisor& operator=(const Supervisor&) = delete;

  // Runs the supervisor loop on a thread of its own under `ctx` (its log
  // context; cancelled by Stop).
  void Start(core::Context ctx, core::Context::StopFn cancel);
  // Logs "停止驱动管理连接", cancels the supervisor token, closes the
  // connection, and waits for the supervisor's thread.
  void Stop();

  // The connection now, or nullptr between connections.
  std::shared_ptr<Connection> current() const EXCLUDES(lock_);

 private:
  void Loop() EXCLUDES(lock_);
  core::Status RunOnce() EXCLUDES(lock_);
  // With TLS on, a trial handshake with the manager: its refusal, counted.
  core::Status CheckHandshake();
  core::Result<std::shared_ptr<Connection>> Dial() EXCLUDES(lock_);
  void Close() EXCLUDES(lock_);

  const Config& cfg_;
  core::Backoff backoff_;
  StartStreams start_streams_;
  Watch watch_;
  core::Clock& clock_;
  core::Context ctx_;
  core::Context::StopFn cancel_;
  mutable core::SharedMutex lock_;  // exclusive while dialling and closing
  std::shared_ptr<Connection> conn_ GUARDED_BY(lock_);
  std::thread thread_;
  std::once_flag stopped_;
};

}  // namespace sdk
