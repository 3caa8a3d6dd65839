/*
 * Answers driver-manager requests by calling the matching driver operation and packing its outcome
 * into a reply that echoes the `request` text. A handler builds a RequestToken first, derives its
 * logger from it, and runs the operation inside Guarded, so returned and raised errors both end as
 * an envelope. A start takes two steps: PrepareStart applies the settings and puts the driver's
 * reader into a context, and HandleStart must be given that same context to take the reader out
 * again.
 */
#include "sdk/driver/handlers.h"

#include <fmt/format.h>

#include <exception>
#include <memory>
#include <utility>

#include "core/assign_or_return.h"
#include "logger/logger.h"
#include "sdk/driver/decode.h"
#include "sdk/driver/envelope.h"

namespace sdk {
namespace {

// The driver's reading of a start request's configuration, made by
// PrepareStart and taken by the start's handler.
struct DriverRead {
  std::unique_ptr<StartReader> reader;
};
// Context key for the reader. The value is a shared_ptr because copies of a context must refer to
// one holder, while the unique_ptr inside cannot be copied.
struct DriverReadField {
  using Value = std::shared_ptr<DriverRead>;
};

// Reads the group once, so the emptiness test and the new context see the same value even if a
// start request changes it in between.
core::Context WithGroup(const Config& cfg, const core::Context& ctx) {
  const std::string g = cfg.GroupID.Get();
  return g.empty() ? ctx : logger::NewGroupContext(ctx, g);
}

// The request token: the given log context, a deadline of the request
// timeout, not ended by the stream or the connection. Released when the
// handler returns.
class RequestToken {
 public:
  RequestToken(const Config& cfg, const core::Context& base) {
    auto [ctx, cancel] = base.Detached().ChildFor(cfg.DriverGrpc.Timeout);
    ctx_ = std::move(ctx);
    cancel_ = std::move(cancel);
  }
  // Runs on each way out of a handler, early returns included, so a driver call must not count on
  // the token after its handler has returned.
  ~RequestToken() { cancel_(); }
  RequestToken(const RequestToken&) = delete;
  RequestToken& operator=(const RequestToken&) = delete;
  const core::Context& ctx() const { return ctx_; }

 private:
  core::Context ctx_;
  core::Context::StopFn cancel_;
};

// Calls a driver operation, turning a raised failure into a 400 envelope.
template <class F>
std::string Guarded(const logger::Logger& log, F&& op) {
  // `op` must return a finished envelope. An error status is turned into one by `op` itself and is
  // not logged here; only exceptions are.
  try {
    return op();
  } catch (const std::exception& e) {
    log.Errorf("{}", e.what());
    return GrpcResult(400, e.what(), nullptr);
  } catch (...) {
    log.Errorf("未知异常");
    return GrpcResult(400, "未知异常", nullptr);
  }
}

// An ok result does not guarantee code 200: GrpcResult answers 400 when the value holds NaN or an
// infinity.
std::string FromResult(const core::Result<ResultValue>& r) {
  return r.ok() ? GrpcResult(200, "", *r) : GrpcResult(400, r.status().message(), nullptr);
}

// W alone decides where the envelope goes: overload resolution picks `data` for Debug and
// HttpProxyResult and `message` for the rest.
template <class W>
W ReplyTo(const std::string& request, std::string envelope) {
  W out;
  out.set_request(request);
  SetEnvelope(out, std::move(envelope));
  return out;
}

// Shared body of HandleRun and HandleWriteTag: `write_tag` picks the driver operation, `prefix`
// only words the log line.
driver::RunResult HandleCommand(const HandlerEnv& env, const core::Context& stream_ctx, const driver::RunRequest& req,
                                const char* prefix, bool write_tag) {
  const RequestToken token(env.cfg,
                           logger::NewTableDataContext(logger::NewTableContext(stream_ctx, req.tableid()), req.id()));
  const logger::Logger log = logger::WithContext(token.ctx());
  log.Debugf("{}: 设备表={},设备={},指令={}", prefix, req.tableid(), req.id(), req.command());
  const Command cmd{req.tableid(), req.id(), req.serialno(), req.command()};
  return ReplyTo<driver::RunResult>(req.request(), Guarded(log, [&] {
                                      return FromResult(write_tag ? env.driver.WriteTag(token.ctx(), env.app, cmd)
                                                                  : env.driver.Run(token.ctx(), env.app, cmd));
                                    }));
}

}  // namespace

template <class W>
W RefusalReply(const std::string& request, const std::string& error) {
  return ReplyTo<W>(request, GrpcResult(400, error, nullptr));
}
// The template's body is visible only in this source file, so a reply type used elsewhere needs
// its own instantiation here, or the program fails to link.
template driver::SchemaResult RefusalReply<driver::SchemaResult>(const std::string&, const std::string&);
template driver::StartResult RefusalReply<driver::StartResult>(const std::string&, const std::string&);
template driver::RunResult RefusalReply<driver::RunResult>(const std::string&, const std::string&);
template driver::BatchRunResult RefusalReply<driver::BatchRunResult>(const std::string&, const std::string&);
template driver::Debug RefusalReply<driver::Debug>(const std::string&, const std::string&);
template driver::HttpProxyResult RefusalReply<driver::HttpProxyResult>(const std::string&, const std::string&);

driver::SchemaResult HandleSchema(const HandlerEnv& env, const core::Context& stream_ctx,
                                  const driver::SchemaRequest& req) {
  const RequestToken token(env.cfg, stream_ctx);
  const logger::Logger log = logger::WithContext(token.ctx());
  log.Debugf("schema: 接收到查询请求");
  return ReplyTo<driver::SchemaResult>(req.request(), Guarded(log, [&] {
                                         auto r = env.driver.Schema(token.ctx(), env.app);
                                         // The schema text goes out exactly as the driver wrote it.
                                         return r.ok() ? GrpcResult(200, "", *r)
                                                       : GrpcResult(400, r.status().message(), nullptr);
                                       }));
}

core::Result<core::Context> PrepareStart(const HandlerEnv& env, const driver::StartRequest& req) {
  // Starts from an empty context, not the stream's; HandleStart builds its token on the result, so
  // its log lines keep this module name.
  const core::Context ctx = logger::NewModuleContext(core::Context(), "启动驱动");
  logger::WithContext(ctx).Debugf("start: 接收到开始请求");
  std::unique_ptr<StartReader> read = env.driver.NewStartReader();
  // Decoding comes before the settings are touched: on an error this returns with log level,
  // tables and group as they were, and the reader is destroyed.
  ASSIGN_OR_RETURN(auto info, DecodeStartRequest(req.config(), req.config().capacity(), read.get()));
  // true gives debug level, false info level; a configuration without the setting leaves the
  // current level alone.
  if (info.debug.has_value()) logger::SetLevel(*info.debug ? logger::DebugLevel : logger::InfoLevel);
  env.tables.Replace(info.tables);
  // Set before WithGroup reads it back, so this start already logs under its new group. An empty
  // id keeps the earlier group.
  if (!info.groupId.empty()) env.cfg.GroupID.Set(info.groupId);
  const core::Context start_ctx = WithGroup(env.cfg, ctx);
  if (!read) return start_ctx;
  return start_ctx.With<DriverReadField>(std::make_shared<DriverRead>(DriverRead{std::move(read)}));
}

driver::StartResult HandleStart(const HandlerEnv& env, const core::Context& start_ctx,
                                const driver::StartRequest& req) {
  const RequestToken token(env.cfg, start_ctx);
  const logger::Logger log = logger::WithContext(token.ctx());
  // What the driver's reader took from the text in PrepareStart, handed on
  // once; the token keeps an empty holder.
  std::unique_ptr<StartReader> read;
  // Moving the reader out empties the holder shared by the context's copies, so a second call with
  // the same context would fall back to plain Start.
  if (const auto* held = start_ctx.Find<DriverReadField>(); held != nullptr && *held) read = std::move((*held)->reader);
  return ReplyTo<driver::StartResult>(
      req.request(), Guarded(log, [&] {
        const core::Status st = read ? env.driver.StartRead(token.ctx(), env.app, req.config(), std::move(read))
                                     : env.driver.Start(token.ctx(), env.app, req.config());
        // Success has no result to report: {"code":200,"error":"","result":null}.
        return st.ok() ? GrpcResult(200, "", nullptr) : GrpcResult(400, st.message(), nullptr);
      }));
}

driver::RunResult HandleRun(const HandlerEnv& env, const core::Context& stream_ctx, const driver::RunRequest& req) {
  return HandleCommand(env, stream_ctx, req, "执行指令", false);
}

driver::RunResult HandleWriteTag(const HandlerEnv& env, const core::Context& stream_ctx,
                                 const driver::RunRequest& req) {
  return HandleCommand(env, stream_ctx, req, "写数据点", true);
}

driver::BatchRunResult HandleBatchRun(const HandlerEnv& env, const core::Context& stream_ctx,
                                      const driver::BatchRunRequest& req) {
  const RequestToken token(env.cfg, logger::NewTableContext(stream_ctx, req.tableid()));
  const logger::Logger log = logger::WithContext(token.ctx());
  // Built before the log line, which joins its Ids: devices a and b print as [a b].
  const BatchCommand cmd{req.tableid(), {req.id().begin(), req.id().end()}, req.serialno(), req.command()};
  log.Debugf("批量执行指令: 设备表={},设备=[{}],指令={}", req.tableid(), fmt::join(cmd.Ids, " "), req.command());
  return ReplyTo<driver::BatchRunResult>(
      req.request(), Guarded(log, [&] { return FromResult(env.driver.BatchRun(token.ctx(), env.app, cmd)); }));
}

driver::Debug HandleDebug(const HandlerEnv& env, const core::Context& stream_ctx, const driver::Debug& req) {
  const RequestToken token(env.cfg, stream_ctx);
  const logger::Logger log = logger::WithContext(token.ctx());
  log.Debugf("调试: 请求数据={}", req.data());
  return ReplyTo<driver::Debug>(
      req.request(), Guarded(log, [&] { return FromResult(env.driver.Debug(token.ctx(), env.app, req.data())); }));
}

driver::HttpProxyResult HandleHttpProxy(const HandlerEnv& env, const core::Context& stream_ctx,
                                        const driver::HttpProxyRequest& req) {
  const RequestToken token(env.cfg, stream_ctx);
  const logger::Logger log = logger::WithContext(token.ctx());
  log.Debugf("httpProxy: type={},header={},请求数据={}", req.type(), req.headers(), req.data());
  // Headers are decoded before the driver is involved; bad ones are answered with a 400 right away
  // and HttpProxy is not called.
  auto headers = DecodeProxyHeaders(req.headers());
  if (!headers.ok()) {
    return RefusalReply<driver::HttpProxyResult>(req.request(),
                                                 fmt::format("httpProxy流错误:{}", headers.status().message()));
  }
  return ReplyTo<driver::HttpProxyResult>(
      req.request(), Guarded(log, [&] {
        return FromResult(env.driver.HttpProxy(token.ctx(), env.app, req.type(), *headers, req.data()));
      }));
}

}  // namespace sdk
