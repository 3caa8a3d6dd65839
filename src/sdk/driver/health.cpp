/*
 * Polls the driver manager over one connection and decides when that connection is no longer worth
 * keeping. Each round of Run calls Request until something is answered or the attempts run out; a
 * round that passes may then compare the number of open streams with kStreams. An unanswered
 * round, an unknown service or a missing stream ends Run, as does a stopped context, while any
 * other status leaves it running.
 */
#include "sdk/driver/health.h"

#include "sdk/metrics/metrics.h"

#include <chrono>

#include "logger/logger.h"

namespace sdk {
namespace {

// A code outside the known enum is logged as its number, since Name gives an empty string for it.
std::string ErrorCodeName(int code) {
  if (driver::Error_ErrorCode_IsValid(code)) {
    return driver::Error_ErrorCode_Name(static_cast<driver::Error_ErrorCode>(code));
  }
  return std::to_string(code);
}

core::Context WithGroup(const Config& cfg, const core::Context& ctx) {
  const std::string g = cfg.GroupID.Get();
  return g.empty() ? ctx : logger::NewGroupContext(ctx, g);
}

}  // namespace

core::Result<driver::HealthCheckResponse> HealthCheck::Request(const std::shared_ptr<Connection>& conn) {
  // Declared before the registration so that it outlives it; the connection is given its address.
  grpc::ClientContext cc;
  // Registered so that Stop, closing the connection, cancels this call
  // instead of waiting for its deadline.
  CallRegistration registration = conn->Register(&cc);
  if (!registration) return ConnectionClosing();
  cc.set_deadline(std::chrono::system_clock::now() + cfg_.DriverGrpc.Health.RequestTime);
  driver::HealthCheckRequest req;
  req.set_service(cfg_.ServiceID);
  req.set_projectid(cfg_.Project);
  req.set_driverid(cfg_.Driver.ID);
  driver::HealthCheckResponse res;
  const grpc::Status st = conn->stub().HealthCheck(&cc, req, &res);
  if (!st.ok()) return FromGrpc(st);
  return res;
}

bool HealthCheck::Run(const std::shared_ptr<Connection>& conn, const core::Context& conn_ctx) {
  const logger::Logger outer = logger::WithContext(conn_ctx);
  const core::Context hctx = WithGroup(cfg_, logger::NewModuleContext(conn_ctx, "健康检查"));
  const logger::Logger log = logger::WithContext(hctx);
  outer.Infof("健康检查: 启动");
  const int64_t retry = cfg_.DriverGrpc.Health.Retry;
  // The first stream count waits at least this long: with a wait of 10 s and a retry of 3, that is
  // 30 s.
  auto next_check = clock_.Now() + cfg_.DriverGrpc.WaitTime * retry;
  bool answered = false;
  while (!conn_ctx.Stopped()) {
    const auto wait = cfg_.DriverGrpc.WaitTime;
    log.Debugf("健康检查: 开始");
    bool bad = false;
    // A retry of 2 means up to three attempts; any answer, whatever its status, ends the loop
    // through the break at its end.
    for (int64_t attempt = 1; attempt <= retry + 1; ++attempt) {
      auto res = Request(conn);
      if (!res.ok() && conn_ctx.Stopped()) break;  // this driver closed the connection: no error
      if (!res.ok()) {
        logger::WithContext(logger::NewErrorContext(hctx, res.status()))
            .Errorf("健康检查: 健康检查第 {} 次错误", attempt);
        // The pause follows the last failure too, so a stop during it ends the round without a
        // verdict.
        conn_ctx.WaitFor(wait, clock_);
        if (conn_ctx.Stopped()) break;  // stopped: no further attempt
        if (attempt == retry + 1) {
          bad = true;
          metrics::Metrics::Get().Health(metrics::HealthVerdict::kNoAnswer);
        }
        continue;
      }
      answered = true;
      switch (res->status()) {
        case driver::HealthCheckResponse::SERVING:
          metrics::Metrics::Get().Health(metrics::HealthVerdict::kServing);
          log.Debugf("健康检查: 正常");
          for (const driver::Error& e : res->errors()) {
            log.Errorf("健康检查: code={},错误={}", ErrorCodeName(e.code()), e.message());
          }
          break;
        case driver::HealthCheckResponse::SERVICE_UNKNOWN:
          metrics::Metrics::Get().Health(metrics::HealthVerdict::kUnknownService);
          log.Errorf("健康检查: 服务端未找到本驱动服务");
          bad = true;
          break;
        // Any other status is only counted: `bad` stays false and the connection is kept.
        default:
          metrics::Metrics::Get().Health(metrics::HealthVerdict::kNotServing);
          break;
      }
      break;
    }
    if (bad || conn_ctx.Stopped()) break;
    if (const auto now = clock_.Now(); now > next_check) {
      next_check = now + wait * cfg_.DriverGrpc.Health.Retry;
      const int32_t n = streamCount_();
      log.Debugf("健康检查: 找到流数量={}", n);
      if (n < kStreams) {
        metrics::Metrics::Get().Health(metrics::HealthVerdict::kStreamsMissing);
        log.Errorf("健康检查: 找到流数量不匹配,应为={},实际为={}", kStreams, n);
        return answered;
      }
    }
    conn_ctx.WaitFor(wait, clock_);
  }
  if (conn_ctx.Stopped()) outer.Infof("健康检查: 停止");
  return answered;
}

}  // namespace sdk
