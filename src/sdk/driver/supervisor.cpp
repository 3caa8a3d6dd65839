/*
 * Keeps one connection to the driver manager alive by repeating a single-connection cycle on its
 * own thread. Loop calls RunOnce, which probes TLS, dials, starts the streams and then blocks in
 * the health watch until that connection is over. The connection is shared through conn_ under
 * lock_, so current() can hand it to other threads while the cycle runs. Stop works from outside
 * the cycle: it cancels the token and closes the connection, which unblocks the thread so that it
 * can be joined.
 */
#include "sdk/driver/supervisor.h"

#include <fmt/format.h>

#include "core/assign_or_return.h"
#include "logger/logger.h"
#include "sdk/tls/probe.h"

namespace sdk {
namespace {

// The driverGrpc section as the connection line shows it.
std::string FormatGrpc(const DriverGrpcConfig& g) {
  // Doubled braces are fmt's escape for a literal one, so with a Retry of 3 the piece "Retry:{}}}"
  // prints "Retry:3}".
  return fmt::format(
      "{{Host:{} Port:{} Health:{{RequestTime:{} Retry:{}}} WaitTime:{} Timeout:{} Limit:{} MaxRequests:{} Tls:{}}}",
      g.Host, g.Port, core::FormatDuration(g.Health.RequestTime), g.Health.Retry, core::FormatDuration(g.WaitTime),
      core::FormatDuration(g.Timeout), g.Limit, g.MaxRequests, tls::Describe(g.Tls));
}

}  // namespace

Supervisor::Supervisor(const Config& cfg, core::Backoff backoff, StartStreams start_streams, Watch watch,
                       core::Clock& clock)
    : cfg_(cfg),
      backoff_(std::move(backoff)),
      start_streams_(std::move(start_streams)),
      watch_(std::move(watch)),
      clock_(clock) {}

Supervisor::~Supervisor() { Stop(); }

void Supervisor::Start(core::Context ctx, core::Context::StopFn cancel) {
  ctx_ = std::move(ctx);
  cancel_ = std::move(cancel);
  thread_ = std::thread([this] { Loop(); });
}

void Supervisor::Stop() {
  std::call_once(stopped_, [this] {
    if (!cancel_) return;  // never started
    logger::WithContext(ctx_).Infof("停止驱动管理连接");
    // Cancelling must precede Close. Dial checks the token under the same lock, so it either sees
    // the stop or has stored its connection before Close gets the lock; in the reverse order a
    // fresh connection could slip in after Close, and the join would wait on it.
    cancel_();
    Close();
    if (thread_.joinable()) thread_.join();
  });
}

std::shared_ptr<Connection> Supervisor::current() const {
  core::ReaderLock lk(lock_);
  return conn_;
}

void Supervisor::Loop() {
  const logger::Logger log = logger::WithContext(ctx_);
  while (!ctx_.Stopped()) {
    if (auto st = RunOnce(); !st.ok()) log.Errorf("{}", st.message());
    // The pause follows a normal end as well as an error.
    ctx_.WaitFor(backoff_.Next(), clock_);
  }
}

core::Status Supervisor::RunOnce() {
  if (auto st = CheckHandshake(); !st.ok()) return st;
  ASSIGN_OR_RETURN(const auto conn, Dial());
  auto [conn_ctx, cancel] = ctx_.Child();
  const std::function<void()> join_streams = start_streams_(conn, conn_ctx);
  if (watch_(conn, conn_ctx)) backoff_.Reset();
  cancel();
  Close();
  // Joined last, because the loops may sit in a blocking read that only the cancel and Close end.
  // The local conn keeps the connection object alive until then, although Close has dropped conn_.
  if (join_streams) join_streams();
  return core::Status::Ok();
}

core::Status Supervisor::CheckHandshake() {
  const DriverGrpcConfig& g = cfg_.DriverGrpc;
  if (!g.Tls.Enable) return core::Status::Ok();
  if (g.Tls.InsecureSkipVerify) {
    logger::WithContext(ctx_).Warnf(
        "驱动管理 TLS: 未校验 {}:{} 的证书 (driverGrpc.tls.insecureSkipVerify), 任何人都可冒充驱动管理", g.Host,
        g.Port);
  }
  // The channel tells a failed handshake only as "unavailable": a trial
  // handshake first says why, at every attempt. An unreachable manager is
  // left to the streams and the health check, as without TLS.
  tls::ProbeOptions o;
  o.alpn = "h2";
  const tls::Verdict v = tls::Probe(g.Host, static_cast<int>(g.Port), g.Tls, o);
  if (v.kind != tls::Verdict::Kind::kRefused) return core::Status::Ok();
  tls::CountRefusal("driver_manager");
  return core::Errorf("驱动管理 TLS 握手失败: {}:{}: {}", g.Host, g.Port, v.reason);
}

core::Result<std::shared_ptr<Connection>> Supervisor::Dial() {
  core::WriterLock lk(lock_);
  logger::WithContext(ctx_).Infof("连接driver: 配置={}", FormatGrpc(cfg_.DriverGrpc));
  // A stop that came first leaves nothing to dial.
  if (ctx_.Stopped()) return ConnectionClosing();
  ASSIGN_OR_RETURN(conn_, Connection::Dial(cfg_.DriverGrpc));
  return conn_;
}

void Supervisor::Close() {
  core::WriterLock lk(lock_);
  // Stop and RunOnce may both get here for the same connection; the second finds conn_ null and
  // does nothing.
  if (conn_) conn_->Close();
  conn_.reset();
}

}  // namespace sdk
