#include "sdk/driver/client.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <type_traits>

#include "core/assign_or_return.h"
#include "json/encode.h"
#include "logger/logger.h"
#include "sdk/driver/connection.h"
#include "sdk/driver/envelope.h"
#include "sdk/driver/handlers.h"
#include "sdk/driver/health.h"
#include "sdk/driver/request_stream.h"
#include "sdk/driver/supervisor.h"
#include "sdk/driver/task_group.h"

namespace sdk {
namespace {

std::string Hex(const std::string& s) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() * 2);
  for (unsigned char c : s) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

// The caller's deadline, if any, on a call.
void ApplyDeadline(const core::Context& ctx, grpc::ClientContext* cc) {
  if (auto d = ctx.Deadline(); d.has_value()) {
    cc->set_deadline(std::chrono::system_clock::now() + std::chrono::duration_cast<std::chrono::system_clock::duration>(
                                                            *d - std::chrono::steady_clock::now()));
  }
}

// JSON of the platform records, members in declared order.
std::string EncodeEvent(const Event& e, bool* ok) {
  std::string out = "{\"table\":";
  json::AppendString(out, e.Table);
  out += ",\"id\":";
  json::AppendString(out, e.ID);
  out += ",\"eventId\":";
  json::AppendString(out, e.EventID);
  out += fmt::format(",\"time\":{},\"data\":", e.UnixTime);
  *ok = json::AppendValue(out, e.Data);
  out.push_back('}');
  return out;
}

std::string EncodeLog(const Log& l) {
  std::string out = "{\"serialNo\":";
  json::AppendString(out, l.SerialNo);
  out += ",\"status\":";
  json::AppendString(out, l.Status);
  out += fmt::format(",\"time\":{},\"desc\":", l.UnixTime);
  json::AppendString(out, l.Desc);
  out.push_back('}');
  return out;
}

// One of the seven request streams: its names, how to open it, and the
// handler that turns a request into the reply.
template <class W, class R>
struct StreamKind {
  const char* module;         // log module label
  const char* prefix;         // message prefix
  const char* reply_failure;  // logged when a reply cannot be sent
  typename RequestStream<W, R>::Opener open;
  W (*handle)(const HandlerEnv&, const core::Context&, const R&);
};

const StreamKind<driver::SchemaResult, driver::SchemaRequest> kSchema{
    "Schema", "schema", "schema: 配置返回到驱动管理错误", &DriverStub::SchemaStream, &HandleSchema};
const StreamKind<driver::StartResult, driver::StartRequest> kStart{
    "启动驱动", "start", "start: 启动驱动结果返回到驱动管理错误", &DriverStub::StartStream, &HandleStart};
const StreamKind<driver::RunResult, driver::RunRequest> kRun{
    "执行指令", "执行指令", "执行指令: 执行指令结果返回到驱动管理错误", &DriverStub::RunStream, &HandleRun};
const StreamKind<driver::RunResult, driver::RunRequest> kWriteTag{"写数据点", "写数据点",
                                                                  "写数据点: 写数据点执行结果返回到驱动管理错误",
                                                                  &DriverStub::WriteTagStream, &HandleWriteTag};
const StreamKind<driver::BatchRunResult, driver::BatchRunRequest> kBatchRun{
    "批量执行指令", "批量执行指令", "批量执行指令: 批量执行指令结果返回到驱动管理错误", &DriverStub::BatchRunStream,
    &HandleBatchRun};
const StreamKind<driver::Debug, driver::Debug> kDebug{"调试", "调试", "调试: 调试结果返回到驱动管理错误",
                                                      &DriverStub::DebugStream, &HandleDebug};
const StreamKind<driver::HttpProxyResult, driver::HttpProxyRequest> kHttpProxy{
    "Http代理", "httpProxy", "httpProxy: 请求结果返回到驱动管理错误", &DriverStub::HttpProxyStream, &HandleHttpProxy};

// The log context of a request's lines after the handler: run and
// write-tag requests name the table and the device, batch runs the table.
core::Context RequestLogContext(const core::Context& base, const driver::RunRequest& r) {
  return logger::NewTableDataContext(logger::NewTableContext(base, r.tableid()), r.id());
}
core::Context RequestLogContext(const core::Context& base, const driver::BatchRunRequest& r) {
  return logger::NewTableContext(base, r.tableid());
}
template <class R>
core::Context RequestLogContext(const core::Context& base, const R&) {
  return base;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> GrpcStreamHeaders(const std::string& serviceId,
                                                                   const std::string& projectId,
                                                                   const std::string& driverId,
                                                                   const std::string& driverName) {
  return {{"serviceid", Hex(serviceId)},
          {"projectid", Hex(projectId)},
          {"driverid", Hex(driverId)},
          {"drivername", Hex(driverName)}};
}

// ---------------------------------------------------------------------------
// The client: a supervisor that keeps the connection, seven stream loops per
// connection, and a bounded group of handler tasks.

struct Client::Impl {
  Impl(App& a, std::shared_ptr<Driver> d, Config& c, DeviceTables& t, const ClientOptions& o)
      : drv(std::move(d)),
        cfg(c),
        clock(o.clock != nullptr ? *o.clock : core::SystemClock()),
        env{a, *drv, c, t},
        tasks(static_cast<size_t>(std::max<int64_t>(c.DriverGrpc.MaxRequests, 1)), EscapedFailure, o.thread_starter),
        health(
            c, [this] { return streamCount.load(); }, clock),
        supervisor(
            c, core::Backoff(core::Backoff::Constant(c.DriverGrpc.WaitTime)),
            [this](const std::shared_ptr<Connection>& conn, const core::Context& conn_ctx) {
              return StartStreams(conn, conn_ctx);
            },
            [this](const std::shared_ptr<Connection>& conn, const core::Context& conn_ctx) {
              return health.Run(conn, conn_ctx);
            },
            clock) {}

  std::shared_ptr<Driver> drv;
  Config& cfg;
  core::Clock& clock;  // every pause of the client
  HandlerEnv env;
  std::atomic<int32_t> streamCount{0};
  // Request handlers; closed (joined) by the Client's destructor once the
  // stream loops that fill it have ended.
  TaskGroup tasks;
  HealthCheck health;
  Supervisor supervisor;  // last: stopped first when the client goes

  // A failure that escaped a handler's own catching (e.g. no memory left to
  // build the reply): logged; the handler still counts as finished.
  static void EscapedFailure(std::string_view what) { logger::Errorf("请求处理异常: {}", what); }

  core::Context WithGroup(const core::Context& ctx) const {
    const std::string g = cfg.GroupID.Get();
    return g.empty() ? ctx : logger::NewGroupContext(ctx, g);
  }

  void Start() {
    auto [ctx, cancel] = WithGroup(logger::NewModuleContext(core::Context(), "运行驱动")).Child();
    supervisor.Start(ctx, cancel);
  }

  // --- stream loops -----------------------------------------------------------
  std::function<void()> StartStreams(const std::shared_ptr<Connection>& conn, const core::Context& conn_ctx) {
    auto loops = std::make_shared<std::vector<std::thread>>();
    loops->push_back(Loop(conn, conn_ctx, kSchema));
    loops->push_back(Loop(conn, conn_ctx, kStart));
    loops->push_back(Loop(conn, conn_ctx, kRun));
    loops->push_back(Loop(conn, conn_ctx, kWriteTag));
    loops->push_back(Loop(conn, conn_ctx, kBatchRun));
    loops->push_back(Loop(conn, conn_ctx, kDebug));
    loops->push_back(Loop(conn, conn_ctx, kHttpProxy));
    return [loops] {
      for (auto& t : *loops) t.join();
    };
  }

  // Opens the stream again and again (pausing driverGrpc.waitTime between
  // passes) until the connection token ends.
  template <class W, class R>
  std::thread Loop(const std::shared_ptr<Connection>& conn, const core::Context& conn_ctx,
                   const StreamKind<W, R>& kind) {
    return std::thread([this, conn, conn_ctx, &kind] {
      while (!conn_ctx.Stopped()) {
        // Detached from the connection token: cancelling it never aborts an
        // open stream; the stream ends when the connection is closed.
        const core::Context stream_ctx = WithGroup(logger::NewModuleContext(conn_ctx.Detached(), kind.module));
        logger::WithContext(stream_ctx).Infof("{}: 启动stream", kind.prefix);
        if (auto st = StreamOnce(conn, conn_ctx, stream_ctx, kind); !st.ok()) {
          const logger::Logger log = logger::WithContext(logger::NewErrorContext(stream_ctx, st));
          if (conn_ctx.Stopped()) {
            // This driver closed the connection (a stop, or a new connection
            // after a failed health check): the end of the stream is expected.
            log.Infof("{}: stream closed by this driver", kind.prefix);
          } else {
            log.Errorf("{}: stream创建错误", kind.prefix);
          }
        }
        conn_ctx.WaitFor(cfg.DriverGrpc.WaitTime, clock);
      }
      logger::WithContext(WithGroup(logger::NewModuleContext(conn_ctx.Detached(), kind.module)))
          .Infof("{}: 通过上下文关闭stream检查", kind.prefix);
    });
  }

  // One pass: open, read and dispatch until the stream ends, close.
  template <class W, class R>
  core::Status StreamOnce(const std::shared_ptr<Connection>& conn, const core::Context& conn_ctx,
                          const core::Context& stream_ctx, const StreamKind<W, R>& kind) {
    RETURN_IF_ERROR(conn->WaitReady(conn_ctx));
    ASSIGN_OR_RETURN(
        const auto stream,
        (RequestStream<W, R>::Open(conn, kind.open,
                                   GrpcStreamHeaders(cfg.ServiceID, cfg.Project, cfg.Driver.ID, cfg.Driver.Name))));
    logger::WithContext(stream_ctx).Infof("{}: stream连接成功", kind.prefix);
    streamCount.fetch_add(1);
    R req;
    while (stream->Read(&req)) {
      Dispatch(kind, stream_ctx, stream, std::move(req));
      req = R();
    }
    streamCount.fetch_sub(1);
    return stream->Close();
  }

  // Hands one request to a handler task, or answers it at once when it
  // cannot run.
  template <class W, class R>
  void Dispatch(const StreamKind<W, R>& kind, const core::Context& stream_ctx,
                const std::shared_ptr<RequestStream<W, R>>& stream, R req) {
    // Room for the handler is taken before any work is done, so a request
    // beyond the bound is refused whole (a start request changes nothing).
    std::optional<TaskGroup::Slot> slot = tasks.TryReserve();
    if (!slot) {
      Refuse(kind, stream_ctx, *stream, req.request(),
             fmt::format("驱动繁忙: 同时处理的请求已达上限({})", tasks.limit()));
      return;
    }
    core::Context base = stream_ctx;
    if constexpr (std::is_same_v<R, driver::StartRequest>) {
      auto prepared = PrepareStart(env, req);
      if (!prepared.ok()) {
        if (!stream->Reply(RefusalReply<W>(req.request(), prepared.status().message()))) {
          logger::WithContext(logger::NewModuleContext(core::Context(), "启动驱动"))
              .Errorf("start: 解析配置的错误返回到驱动管理错误");
        }
        return;
      }
      base = *prepared;
    }
    const std::string id = req.request();
    const core::Status launched = std::move(*slot).Launch([this, &kind, base, stream, req = std::move(req)] {
      const W out = kind.handle(env, base, req);
      if (!stream->Reply(out)) logger::WithContext(RequestLogContext(base, req)).Errorf("{}", kind.reply_failure);
    });
    // No thread for the handler: this request alone fails.
    if (!launched.ok()) Refuse(kind, base, *stream, id, launched.message());
  }

  // Answers a request that was not run with code 400 and `text`, logged.
  template <class W, class R>
  void Refuse(const StreamKind<W, R>& kind, const core::Context& ctx, RequestStream<W, R>& stream,
              const std::string& request, const std::string& text) {
    const logger::Logger log = logger::WithContext(ctx);
    log.Errorf("{}: {}", kind.prefix, text);
    if (!stream.Reply(RefusalReply<W>(request, text))) log.Errorf("{}", kind.reply_failure);
  }

  // --- unary platform calls ---------------------------------------------------
  template <class Req>
  core::Result<std::string> Unary(const core::Context& ctx,
                                  grpc::Status (DriverStub::*call)(grpc::ClientContext*, const Req&, driver::Response*),
                                  const Req& req) {
    const std::shared_ptr<Connection> conn = supervisor.current();
    if (!conn) return core::Error("驱动管理未连接");
    grpc::ClientContext cc;
    ApplyDeadline(ctx, &cc);
    driver::Response res;
    const grpc::Status st = (conn->stub().*call)(&cc, req, &res);
    if (!st.ok()) return FromGrpc(st);
    if (!res.status()) return core::Error(res.info());
    return res.result();
  }

  driver::Request PlatformRequest(std::string body) const {
    driver::Request r;
    r.set_project(cfg.Project);
    r.set_data(std::move(body));
    return r;
  }
};

// ---------------------------------------------------------------------------

std::unique_ptr<Client> Client::Start(App& app, std::shared_ptr<Driver> driver, Config& cfg, DeviceTables& tables,
                                      const ClientOptions& options) {
  auto impl = std::make_shared<Impl>(app, std::move(driver), cfg, tables, options);
  impl->Start();
  return std::unique_ptr<Client>(new Client(std::move(impl)));
}

Client::~Client() {
  Stop();  // the stream loops have ended: no new handler starts
  impl_->tasks.Close();
}

void Client::Stop() { impl_->supervisor.Stop(); }

int32_t Client::streamCount() const { return impl_->streamCount.load(); }

core::Status Client::WriteEvent(const core::Context& ctx, const Event& event) {
  if (event.Table.empty() || event.ID.empty() || event.EventID.empty()) return core::Error("表、设备或事件ID为空");
  bool ok = true;
  std::string body = EncodeEvent(event, &ok);
  if (!ok) return core::Error(kNoJsonForm);
  auto r = impl_->Unary(ctx, &DriverStub::Event, impl_->PlatformRequest(std::move(body)));
  return r.ok() ? core::Status::Ok() : r.status();
}

core::Status Client::RunLog(const core::Context& ctx, const Log& log) {
  if (log.SerialNo.empty()) return core::Error("流水号为空");
  auto r = impl_->Unary(ctx, &DriverStub::CommandLog, impl_->PlatformRequest(EncodeLog(log)));
  return r.ok() ? core::Status::Ok() : r.status();
}

core::Status Client::UpdateTableData(const core::Context& ctx, const std::string& table, const std::string& id,
                                     const nlohmann::json& data) {
  if (table.empty() || id.empty()) return core::Error("表或记录id为空");
  std::string body = "{\"table\":";
  json::AppendString(body, table);
  body += ",\"id\":";
  json::AppendString(body, id);
  body += ",\"data\":";
  if (!json::AppendValue(body, data)) return core::Error(kNoJsonForm);
  body.push_back('}');
  ASSIGN_OR_RETURN(const std::string r,
                   impl_->Unary(ctx, &DriverStub::UpdateTableData, impl_->PlatformRequest(std::move(body))));
  // The reply's result must be a JSON object (or null); its content is not used.
  if (r.empty()) return core::Error("更新结果为空, 应为 JSON 对象");
  try {
    const nlohmann::json scratch = nlohmann::json::parse(r);
    if (!scratch.is_object() && !scratch.is_null()) return core::Error("更新结果应为 JSON 对象");
  } catch (const nlohmann::json::exception&) {
    return core::Error("更新结果不是有效的 JSON");
  }
  return core::Status::Ok();
}

core::Status Client::FindDevice(const core::Context& ctx, const std::string& table, const std::string& id,
                                nlohmann::json* dst) {
  if (id.empty()) return core::Error("设备ID为空");
  driver::TableDataRequest req;
  req.set_projectid(impl_->cfg.Project);
  req.set_service(impl_->cfg.ServiceID);
  req.set_driverid(impl_->cfg.Driver.ID);
  req.set_tableid(table);
  req.set_tabledataid(id);
  ASSIGN_OR_RETURN(const std::string r, impl_->Unary(ctx, &DriverStub::FindTableData, req));
  if (r.empty()) return core::Error("解析请求结果错误: 结果为空");
  try {
    *dst = nlohmann::json::parse(r);
  } catch (const nlohmann::json::parse_error& e) {
    return core::Errorf("解析请求结果错误: 第 {} 字节附近无法解析", e.byte);
  }
  return core::Status::Ok();
}

}  // namespace sdk
