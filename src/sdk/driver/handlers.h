// The seven request handlers of the driver-manager client. Each turns one
// request into its reply message: it makes the request token (the stream's
// log context, a deadline of driverGrpc.timeout, not ended by the stream or
// the connection), logs what arrived, calls the driver operation, and wraps
// the outcome in the reply envelope (code 200 with the result, or 400 with
// the error's text; a failure raised by the driver is logged and becomes a
// 400 with its text). Sending the reply is the caller's business.
//
// PrepareStart is the start request's step on the reading thread, before
// its handler task: it decodes the configuration (in the same parse, the
// driver's reader reads it too, when the driver has one) and, when that
// works, applies the log level, the device-to-table caches and the group.
// The start token carries the driver's reader on to HandleStart.
//
// Thread-safety: handlers run on handler tasks, any number at once; the
// driver guards its own state. PrepareStart runs on the start stream's
// reading thread only.
#pragma once

#include <string>

#include "core/context.h"
#include "core/status.h"
#include "driver/driver.pb.h"
#include "sdk/driver/caches.h"
#include "sdk/driver/config.h"
#include "sdk/driver/driver.h"

namespace sdk {

struct HandlerEnv {
  App& app;
  Driver& driver;
  Config& cfg;
  DeviceTables& tables;
};

driver::SchemaResult HandleSchema(const HandlerEnv& env, const core::Context& stream_ctx,
                                  const driver::SchemaRequest& req);
// `start_ctx` is the token PrepareStart made.
driver::StartResult HandleStart(const HandlerEnv& env, const core::Context& start_ctx, const driver::StartRequest& req);
driver::RunResult HandleRun(const HandlerEnv& env, const core::Context& stream_ctx, const driver::RunRequest& req);
driver::RunResult HandleWriteTag(const HandlerEnv& env, const core::Context& stream_ctx, const driver::RunRequest& req);
driver::BatchRunResult HandleBatchRun(const HandlerEnv& env, const core::Context& stream_ctx,
                                      const driver::BatchRunRequest& req);
driver::Debug HandleDebug(const HandlerEnv& env, const core::Context& stream_ctx, const driver::Debug& req);
driver::HttpProxyResult HandleHttpProxy(const HandlerEnv& env, const core::Context& stream_ctx,
                                        const driver::HttpProxyRequest& req);

// The start token (module "启动驱动", the group), or the decoder's error,
// which the caller answers with code 400 without calling the driver.
core::Result<core::Context> PrepareStart(const HandlerEnv& env, const driver::StartRequest& req);

// The envelope field of each reply message: `message`, except debug and
// proxy replies, which carry it in `data`.
template <class W>
void SetEnvelope(W& out, std::string envelope) {
  out.set_message(std::move(envelope));
}
inline void SetEnvelope(driver::Debug& out, std::string envelope) { out.set_data(std::move(envelope)); }
inline void SetEnvelope(driver::HttpProxyResult& out, std::string envelope) { out.set_data(std::move(envelope)); }

// The reply message for request `request` with envelope {code 400, `error`}.
template <class W>
W RefusalReply(const std::string& request, const std::string& error);

}  // namespace sdk
