#include "sdk/driver/client.h"

#include <fmt/format.h>
#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <thread>

#include "api/api.pb.h"
#include "driver/driver.grpc.pb.h"
#include "json/decode.h"
#include "json/encode.h"
#include "logger/logger.h"
#include "sdk/driver/task_group.h"

namespace sdk {
namespace {

using Stub = driver::DriverService::Stub;
using Clock = std::chrono::steady_clock;

constexpr int32_t kStreams = 7;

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

// The driverGrpc section as the connection line shows it.
std::string FormatGrpc(const DriverGrpcConfig& g) {
  return fmt::format("{{Host:{} Port:{} Health:{{RequestTime:{} Retry:{}}} WaitTime:{} Timeout:{} Limit:{}}}", g.Host,
                     g.Port, core::FormatDuration(g.Health.RequestTime), g.Health.Retry,
                     core::FormatDuration(g.WaitTime), core::FormatDuration(g.Timeout), g.Limit);
}

// A gRPC failure in the text form the platform's tools print.
core::Status FromGrpc(const grpc::Status& st) {
  static const char* names[] = {"OK",           "Canceled",          "Unknown",          "InvalidArgument",
                                "DeadlineExceeded", "NotFound",      "AlreadyExists",    "PermissionDenied",
                                "ResourceExhausted", "FailedPrecondition", "Aborted",    "OutOfRange",
                                "Unimplemented", "Internal",         "Unavailable",      "DataLoss",
                                "Unauthenticated"};
  const int code = static_cast<int>(st.error_code());
  const std::string name = code >= 0 && code <= 16 ? names[code] : fmt::format("Code({})", code);
  return core::Errorf("rpc error: code = {} desc = {}", name, st.error_message());
}

// The caller's deadline, if any, on a call.
void ApplyDeadline(const core::Context& ctx, grpc::ClientContext* cc) {
  if (auto d = ctx.Deadline(); d.has_value()) {
    cc->set_deadline(std::chrono::system_clock::now() +
                     std::chrono::duration_cast<std::chrono::system_clock::duration>(*d - Clock::now()));
  }
}

std::string ErrorCodeName(int code) {
  if (driver::Error_ErrorCode_IsValid(code)) {
    return driver::Error_ErrorCode_Name(static_cast<driver::Error_ErrorCode>(code));
  }
  return std::to_string(code);
}

// Go-style JSON of the platform records (members in declared order).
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

std::string GrpcResult(int code, const std::string& error, const nlohmann::json& result) {
  std::string out = fmt::format("{{\"code\":{},\"error\":", code);
  json::AppendString(out, error);
  out += ",\"result\":";
  if (!json::AppendValue(out, result)) {
    return GrpcResult(400, "json: unsupported value: NaN or infinite float", nullptr);
  }
  out.push_back('}');
  return out;
}

// ---------------------------------------------------------------------------

struct Client::Impl : std::enable_shared_from_this<Impl> {
  Impl(App& a, std::shared_ptr<Driver> d, Config& c, DeviceTables& t, const ClientOptions& o)
      : app(a),
        drv(std::move(d)),
        cfg(c),
        tables(t),
        tasks(static_cast<size_t>(std::max<int64_t>(c.DriverGrpc.MaxRequests, 1)), EscapedFailure,
              o.threadStarter) {}

  App& app;
  std::shared_ptr<Driver> drv;
  Config& cfg;
  DeviceTables& tables;

  std::shared_mutex lock;  // exclusive while dialling and closing
  std::shared_ptr<grpc::Channel> conn;
  std::shared_ptr<Stub> cli;
  std::mutex callsMu;
  std::set<grpc::ClientContext*> liveCalls;  // streams and health requests, cancelled when the connection closes

  std::atomic<int32_t> streamCount{0};
  core::Context supervisorCtx;
  core::Context::CancelFunc clean;
  std::thread supervisor;
  std::once_flag stopped;

  // Request handlers; closed (joined) by the Client's destructor, after the
  // stream loops that fill it have ended.
  TaskGroup tasks;

  // A failure that escaped a handler's own catching (e.g. no memory left to
  // build the reply): logged, the handler counts as finished.
  static void EscapedFailure(std::string_view what) {
    logger::Errorf("请求处理异常: {}", what);
  }

  std::shared_ptr<Stub> CurrentStub() {
    std::shared_lock lk(lock);
    return cli;
  }

  core::Context WithGroup(core::Context ctx) const {
    const std::string g = cfg.GroupID.Get();
    return g.empty() ? ctx : logger::NewGroupContext(ctx, g);
  }

  // --- supervisor -----------------------------------------------------------
  void StartSupervisor() {
    auto [ctx, cancel] = WithGroup(logger::NewModuleContext(core::Context::Background(), "运行驱动")).WithCancel();
    supervisorCtx = ctx;
    clean = cancel;
    supervisor = std::thread([self = shared_from_this()] { self->Supervise(); });
  }

  void Supervise() {
    const logger::Logger log = logger::WithContext(supervisorCtx);
    while (!supervisorCtx.Done()) {
      const auto wait = cfg.DriverGrpc.WaitTime;
      if (auto st = Run(supervisorCtx); !st.ok()) log.Errorf("{}", st.message());
      supervisorCtx.WaitFor(wait);
    }
  }

  core::Status Run(const core::Context& sup) {
    RETURN_IF_ERROR(ConnDriver(sup));
    auto [connCtx, cancel] = sup.WithCancel();
    std::vector<std::thread> loops = StartStreams(connCtx);
    HealthCheck(connCtx);
    cancel();
    Close();
    for (auto& t : loops) t.join();
    return core::Status::Ok();
  }

  core::Status ConnDriver(const core::Context& sup) {
    std::unique_lock lk(lock);
    const DriverGrpcConfig& g = cfg.DriverGrpc;
    logger::WithContext(sup).Infof("连接driver: 配置={}", FormatGrpc(g));
    const std::string target = fmt::format("{}:{}", g.Host, g.Port);
    grpc::ChannelArguments args;
    const int64_t limit = g.Limit * 1048576;
    const int bytes = limit > INT32_MAX || limit < 0 ? INT32_MAX : static_cast<int>(limit);
    args.SetMaxReceiveMessageSize(bytes);
    args.SetMaxSendMessageSize(bytes);
    // A fresh connection each time (no sharing of sub-channels between dials).
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    auto ch = grpc::CreateCustomChannel(target, grpc::InsecureChannelCredentials(), args);
    if (!ch) return core::Errorf("grpc.Dial error: cannot create a channel to {}", target);
    conn = ch;
    cli = std::shared_ptr<Stub>(driver::DriverService::NewStub(ch).release());
    return core::Status::Ok();
  }

  void Close() {
    std::unique_lock lk(lock);
    {
      std::lock_guard sl(callsMu);
      for (grpc::ClientContext* c : liveCalls) c->TryCancel();
    }
    conn.reset();
    cli.reset();
  }

  void Stop() {
    std::call_once(stopped, [this] {
      logger::WithContext(supervisorCtx).Infof("停止驱动管理连接");
      if (clean) clean();
      Close();
      if (supervisor.joinable()) supervisor.join();
    });
  }

  // --- health check ---------------------------------------------------------
  // Registers a call on the current connection so that closing the
  // connection cancels it; false when the connection is already gone (or
  // was replaced since `stub` was taken).
  bool RegisterCall(grpc::ClientContext* cc, const std::shared_ptr<Stub>& stub) {
    std::shared_lock cl(lock);
    std::lock_guard lk(callsMu);
    if (!stub || cli != stub) return false;
    liveCalls.insert(cc);
    return true;
  }
  void UnregisterCall(grpc::ClientContext* cc) {
    std::lock_guard lk(callsMu);
    liveCalls.erase(cc);
  }

  core::Result<driver::HealthCheckResponse> HealthRequest(const core::Context& ctx) {
    auto stub = CurrentStub();
    grpc::ClientContext cc;
    // Stop closes the connection, which cancels this call at once instead
    // of leaving shut-down to wait for the request's deadline.
    if (!RegisterCall(&cc, stub)) {
      return core::Error("rpc error: code = Canceled desc = grpc: the client connection is closing");
    }
    struct Unregister {
      Impl* self;
      grpc::ClientContext* cc;
      ~Unregister() { self->UnregisterCall(cc); }
    } unregister{this, &cc};
    cc.set_deadline(std::chrono::system_clock::now() + cfg.DriverGrpc.Health.RequestTime);
    auto [c, cancel] = ctx.WithTimeout(cfg.DriverGrpc.Health.RequestTime);
    driver::HealthCheckRequest req;
    req.set_service(cfg.ServiceID);
    req.set_projectid(cfg.Project);
    req.set_driverid(cfg.Driver.ID);
    driver::HealthCheckResponse res;
    const grpc::Status st = stub->HealthCheck(&cc, req, &res);
    cancel();
    if (!st.ok()) return FromGrpc(st);
    return res;
  }

  void HealthCheck(const core::Context& connCtx) {
    const logger::Logger outer = logger::WithContext(connCtx);
    const core::Context hctx = WithGroup(logger::NewModuleContext(connCtx, "健康检查"));
    const logger::Logger log = logger::WithContext(hctx);
    outer.Infof("健康检查: 启动");
    const int64_t retry = cfg.DriverGrpc.Health.Retry;
    auto nextCheck = Clock::now() + cfg.DriverGrpc.WaitTime * retry;
    while (!connCtx.Done()) {
      const auto wait = cfg.DriverGrpc.WaitTime;
      log.Debugf("健康检查: 开始");
      bool bad = false;
      for (int64_t attempt = 1; attempt <= retry + 1; ++attempt) {
        auto res = HealthRequest(connCtx);
        if (!res.ok()) {
          logger::WithContext(logger::NewErrorContext(hctx, res.status()))
              .Errorf("健康检查: 健康检查第 {} 次错误", attempt);
          connCtx.WaitFor(wait);
          if (connCtx.Done()) break;  // stopped: no further attempt
          if (attempt == retry + 1) bad = true;
          continue;
        }
        switch (res->status()) {
          case driver::HealthCheckResponse::SERVING:
            log.Debugf("健康检查: 正常");
            for (const driver::Error& e : res->errors()) {
              log.Errorf("健康检查: code={},错误={}", ErrorCodeName(e.code()), e.message());
            }
            break;
          case driver::HealthCheckResponse::SERVICE_UNKNOWN:
            log.Errorf("健康检查: 服务端未找到本驱动服务");
            bad = true;
            break;
          default:
            break;
        }
        break;
      }
      if (bad || connCtx.Done()) break;
      if (Clock::now() > nextCheck) {
        nextCheck = Clock::now() + wait * cfg.DriverGrpc.Health.Retry;
        const int32_t n = streamCount.load();
        log.Debugf("健康检查: 找到流数量={}", n);
        if (n < kStreams) {
          log.Errorf("健康检查: 找到流数量不匹配,应为={},实际为={}", kStreams, n);
          return;
        }
      }
      connCtx.WaitFor(wait);
    }
    if (connCtx.Done()) outer.Infof("健康检查: 停止");
  }

  // --- request streams ------------------------------------------------------
  template <class W, class R>
  struct OpenStream {
    grpc::ClientContext cc;
    std::unique_ptr<grpc::ClientReaderWriter<W, R>> rw;
    std::mutex sendMu;
    bool finished = false;
    // One reply at a time; false once the stream has ended.
    bool Send(const W& msg) {
      std::lock_guard lk(sendMu);
      return !finished && rw->Write(msg);
    }
  };

  struct StreamInfo {
    const char* module;
    const char* prefix;
    const char* replyFailure;
  };

  // The reply message carries the envelope in `message`, except debug and
  // proxy replies, which carry it in `data`.
  template <class W>
  static void SetEnvelope(W& out, std::string envelope) {
    out.set_message(std::move(envelope));
  }
  static void SetEnvelope(driver::Debug& out, std::string envelope) { out.set_data(std::move(envelope)); }
  static void SetEnvelope(driver::HttpProxyResult& out, std::string envelope) { out.set_data(std::move(envelope)); }

  // Answers a request that was not run with code 400 and `text`, logged.
  template <class W, class R>
  void Refuse(const StreamInfo& stream, const core::Context& sctx, const std::shared_ptr<OpenStream<W, R>>& s,
              const std::string& request, const std::string& text) {
    const logger::Logger log = logger::WithContext(sctx);
    log.Errorf("{}: {}", stream.prefix, text);
    W out;
    out.set_request(request);
    SetEnvelope(out, GrpcResult(400, text, nullptr));
    Reply(stream, log, s, out);
  }

  std::string BusyText() const { return fmt::format("驱动繁忙: 同时处理的请求已达上限({})", tasks.limit()); }

  // Runs `fn` as the request's handler task in the room reserved for it; a
  // thread that cannot be started fails this request alone.
  template <class W, class R>
  void Launch(const StreamInfo& stream, const core::Context& sctx, const std::shared_ptr<OpenStream<W, R>>& s,
              const std::string& request, TaskGroup::Slot slot, TaskGroup::Task fn) {
    if (auto st = std::move(slot).Launch(std::move(fn)); !st.ok()) Refuse(stream, sctx, s, request, st.message());
  }

  // Waits until the connection is usable; an error when it failed or the
  // connection token ended first.
  core::Status WaitReady(const std::shared_ptr<grpc::Channel>& ch, const core::Context& connCtx) {
    for (;;) {
      const grpc_connectivity_state s = ch->GetState(true);
      if (s == GRPC_CHANNEL_READY) return core::Status::Ok();
      if (s == GRPC_CHANNEL_TRANSIENT_FAILURE || s == GRPC_CHANNEL_SHUTDOWN) {
        return core::Error("rpc error: code = Unavailable desc = connection error: the driver manager is unreachable");
      }
      if (connCtx.Done()) return core::Error("rpc error: code = Canceled desc = context canceled");
      ch->WaitForStateChange(s, std::chrono::system_clock::now() + std::chrono::milliseconds(200));
    }
  }

  template <class W, class R>
  using Opener = std::unique_ptr<grpc::ClientReaderWriter<W, R>> (Stub::*)(grpc::ClientContext*);
  template <class W, class R>
  using Handler = void (Impl::*)(const StreamInfo&, const core::Context&, std::shared_ptr<OpenStream<W, R>>, R,
                                 TaskGroup::Slot);

  template <class W, class R>
  std::thread Loop(const core::Context& connCtx, StreamInfo stream, Opener<W, R> open, Handler<W, R> handle) {
    return std::thread([self = shared_from_this(), connCtx, stream, open, handle] {
      while (!connCtx.Done()) {
        const core::Context streamCtx =
            self->WithGroup(logger::NewModuleContext(connCtx.WithoutCancel(), stream.module));
        const logger::Logger log = logger::WithContext(streamCtx);
        log.Infof("{}: 启动stream", stream.prefix);
        if (auto st = self->template StreamOnce<W, R>(stream, streamCtx, connCtx, open, handle); !st.ok()) {
          logger::WithContext(logger::NewErrorContext(streamCtx, st)).Errorf("{}: stream创建错误", stream.prefix);
        }
        connCtx.WaitFor(self->cfg.DriverGrpc.WaitTime);
      }
      logger::WithContext(self->WithGroup(logger::NewModuleContext(connCtx.WithoutCancel(), stream.module)))
          .Infof("{}: 通过上下文关闭stream检查", stream.prefix);
    });
  }

  template <class W, class R>
  core::Status StreamOnce(const StreamInfo& stream, const core::Context& streamCtx, const core::Context& connCtx,
                          Opener<W, R> open, Handler<W, R> handle) {
    std::shared_ptr<grpc::Channel> ch;
    std::shared_ptr<Stub> stub;
    {
      std::shared_lock lk(lock);
      ch = conn;
      stub = cli;
    }
    if (!stub) return core::Error("rpc error: code = Canceled desc = grpc: the client connection is closing");
    RETURN_IF_ERROR(WaitReady(ch, connCtx));
    auto s = std::make_shared<OpenStream<W, R>>();
    for (const auto& [k, v] : GrpcStreamHeaders(cfg.ServiceID, cfg.Project, cfg.Driver.ID, cfg.Driver.Name)) {
      s->cc.AddMetadata(k, v);
    }
    {
      // Registered under the connection lock, so a concurrent close either
      // sees this stream (and cancels it) or has already dropped `conn`.
      std::shared_lock cl(lock);
      std::lock_guard lk(callsMu);
      if (conn != ch) return core::Error("rpc error: code = Canceled desc = grpc: the client connection is closing");
      liveCalls.insert(&s->cc);
    }
    s->rw = ((*stub).*open)(&s->cc);
    const logger::Logger log = logger::WithContext(streamCtx);
    log.Infof("{}: stream连接成功", stream.prefix);
    streamCount.fetch_add(1);
    R req;
    while (s->rw->Read(&req)) {
      // Room for the handler is taken before any work is done, so a request
      // beyond the bound is refused whole (a start request changes nothing).
      if (std::optional<TaskGroup::Slot> slot = tasks.TryReserve()) {
        (this->*handle)(stream, streamCtx, s, std::move(req), std::move(*slot));
      } else {
        Refuse(stream, streamCtx, s, req.request(), BusyText());
      }
      req = R();
    }
    streamCount.fetch_sub(1);
    {
      // Half-close; on a stream that already ended this reports failure,
      // which is expected and not logged.
      std::lock_guard lk(s->sendMu);
      (void)s->rw->WritesDone();
      s->finished = true;
    }
    const grpc::Status st = s->rw->Finish();
    {
      std::lock_guard lk(callsMu);
      liveCalls.erase(&s->cc);
    }
    if (st.ok()) return core::Error("EOF");
    return FromGrpc(st);
  }

  std::vector<std::thread> StartStreams(const core::Context& connCtx) {
    using S = Stub;
    std::vector<std::thread> t;
    t.push_back(Loop<driver::SchemaResult, driver::SchemaRequest>(
        connCtx, {"Schema", "schema", "schema: 配置返回到驱动管理错误"}, &S::SchemaStream, &Impl::OnSchema));
    t.push_back(Loop<driver::StartResult, driver::StartRequest>(
        connCtx, {"启动驱动", "start", "start: 启动驱动结果返回到驱动管理错误"}, &S::StartStream, &Impl::OnStart));
    t.push_back(Loop<driver::RunResult, driver::RunRequest>(
        connCtx, {"执行指令", "执行指令", "执行指令: 执行指令结果返回到驱动管理错误"}, &S::RunStream, &Impl::OnRun));
    t.push_back(Loop<driver::RunResult, driver::RunRequest>(
        connCtx, {"写数据点", "写数据点", "写数据点: 写数据点执行结果返回到驱动管理错误"}, &S::WriteTagStream,
        &Impl::OnWriteTag));
    t.push_back(Loop<driver::BatchRunResult, driver::BatchRunRequest>(
        connCtx, {"批量执行指令", "批量执行指令", "批量执行指令: 批量执行指令结果返回到驱动管理错误"},
        &S::BatchRunStream, &Impl::OnBatchRun));
    t.push_back(Loop<driver::Debug, driver::Debug>(
        connCtx, {"调试", "调试", "调试: 调试结果返回到驱动管理错误"}, &S::DebugStream, &Impl::OnDebug));
    t.push_back(Loop<driver::HttpProxyResult, driver::HttpProxyRequest>(
        connCtx, {"Http代理", "httpProxy", "httpProxy: 请求结果返回到驱动管理错误"}, &S::HttpProxyStream,
        &Impl::OnHttpProxy));
    return t;
  }

  // The request token: the stream's log context, a deadline of the request
  // timeout, not ended by the stream or the connection.
  std::pair<core::Context, core::Context::CancelFunc> RequestCtx(const core::Context& base) const {
    return base.WithoutCancel().WithTimeout(cfg.DriverGrpc.Timeout);
  }

  // Calls a driver operation, turning a raised failure into a 400 reply.
  template <class F>
  std::string Envelope(const logger::Logger& log, F&& op) {
    try {
      return op();
    } catch (const std::exception& e) {
      log.Errorf("{}", e.what());
      return GrpcResult(400, e.what(), nullptr);
    } catch (...) {
      log.Errorf("unknown failure");
      return GrpcResult(400, "unknown failure", nullptr);
    }
  }

  static std::string FromResult(const core::Result<ResultValue>& r) {
    return r.ok() ? GrpcResult(200, "", *r) : GrpcResult(400, r.status().message(), nullptr);
  }

  template <class W, class R>
  void Reply(const StreamInfo& stream, const logger::Logger& log, const std::shared_ptr<OpenStream<W, R>>& s,
             const W& msg) {
    if (!s->Send(msg)) log.Errorf("{}", stream.replyFailure);
  }

  void OnSchema(const StreamInfo& stream, const core::Context& sctx,
                std::shared_ptr<OpenStream<driver::SchemaResult, driver::SchemaRequest>> s, driver::SchemaRequest req, TaskGroup::Slot slot) {
    const std::string id = req.request();
    Launch(stream, sctx, s, id, std::move(slot), [this, stream, sctx, s, req = std::move(req)] {
      auto [ctx, cancel] = RequestCtx(sctx);
      const logger::Logger log = logger::WithContext(ctx);
      log.Debugf("schema: 接收到查询请求");
      driver::SchemaResult out;
      out.set_request(req.request());
      out.set_message(Envelope(log, [&] {
        auto r = drv->Schema(ctx, app);
        return r.ok() ? GrpcResult(200, "", *r) : GrpcResult(400, r.status().message(), nullptr);
      }));
      Reply(stream, log, s, out);
      cancel();
    });
  }

  void OnStart(const StreamInfo& stream, const core::Context&,
               std::shared_ptr<OpenStream<driver::StartResult, driver::StartRequest>> s, driver::StartRequest req, TaskGroup::Slot slot) {
    core::Context ctx = logger::NewModuleContext(core::Context::Background(), "启动驱动");
    logger::WithContext(ctx).Debugf("start: 接收到开始请求");
    // The SDK's own reading of the configuration.
    bool hasDebug = false, debug = false;
    std::string groupId;
    std::vector<std::pair<std::string, std::vector<std::string>>> tableList;
    const core::Status decoded = [&]() -> core::Status {
      nlohmann::json doc;
      try {
        doc = nlohmann::json::parse(req.config());
      } catch (const std::exception& e) {
        return core::Errorf("invalid character in JSON: {}", e.what());
      }
      if (!doc.is_object()) return json::TypeError(doc, "Instance", "grpc.Instance");
      std::string id;
      RETURN_IF_ERROR(json::ReadText(doc, "id", "Instance.id", &id));
      if (const nlohmann::json* d = json::Member(doc, "debug"); d != nullptr && !d->is_null()) {
        RETURN_IF_ERROR(json::ReadBool(doc, "debug", "Instance.debug", &debug));
        hasDebug = true;
      }
      RETURN_IF_ERROR(json::ReadText(doc, "groupId", "Instance.groupId", &groupId));
      const nlohmann::json* tables = json::Member(doc, "tables");
      if (tables == nullptr || tables->is_null()) return core::Status::Ok();
      if (!tables->is_array()) return json::TypeError(*tables, "Instance.tables", "[]grpc.Table");
      for (const nlohmann::json& t : *tables) {
        if (!t.is_object()) return json::TypeError(t, "Instance.tables", "grpc.Table");
        std::pair<std::string, std::vector<std::string>> entry;
        RETURN_IF_ERROR(json::ReadText(t, "id", "Instance.tables.id", &entry.first));
        const nlohmann::json* devs = json::Member(t, "devices");
        if (devs != nullptr && !devs->is_null()) {
          if (!devs->is_array()) return json::TypeError(*devs, "Instance.tables.devices", "[]grpc.Device");
          for (const nlohmann::json& d : *devs) {
            if (!d.is_object()) return json::TypeError(d, "Instance.tables.devices", "grpc.Device");
            std::string did;
            RETURN_IF_ERROR(json::ReadText(d, "id", "Instance.tables.devices.id", &did));
            entry.second.push_back(std::move(did));
          }
        }
        tableList.push_back(std::move(entry));
      }
      return core::Status::Ok();
    }();
    if (!decoded.ok()) {
      driver::StartResult out;
      out.set_request(req.request());
      out.set_message(GrpcResult(400, decoded.message(), nullptr));
      if (!s->Send(out)) logger::WithContext(ctx).Errorf("start: 解析配置的错误返回到驱动管理错误");
      return;
    }
    if (hasDebug) logger::SetLevel(debug ? logger::DebugLevel : logger::InfoLevel);
    tables.Replace(tableList);
    if (!groupId.empty()) cfg.GroupID.Set(groupId);
    ctx = WithGroup(ctx);
    const std::string id = req.request();
    Launch(stream, ctx, s, id, std::move(slot), [this, stream, ctx, s, req = std::move(req)] {
      auto [rctx, cancel] = RequestCtx(ctx);
      const logger::Logger log = logger::WithContext(rctx);
      driver::StartResult out;
      out.set_request(req.request());
      out.set_message(Envelope(log, [&] {
        const core::Status st = drv->Start(rctx, app, req.config());
        return st.ok() ? GrpcResult(200, "", nullptr) : GrpcResult(400, st.message(), nullptr);
      }));
      Reply(stream, log, s, out);
      cancel();
    });
  }

  template <class W>
  void OnCommand(const StreamInfo& stream, const core::Context& sctx,
                 std::shared_ptr<OpenStream<W, driver::RunRequest>> s, driver::RunRequest req, bool writeTag, TaskGroup::Slot slot) {
    const std::string id = req.request();
    Launch(stream, sctx, s, id, std::move(slot), [this, stream, sctx, s, writeTag, req = std::move(req)] {
      const core::Context base =
          logger::NewTableDataContext(logger::NewTableContext(sctx, req.tableid()), req.id());
      auto [ctx, cancel] = RequestCtx(base);
      const logger::Logger log = logger::WithContext(ctx);
      log.Debugf("{}: 设备表={},设备={},指令={}", stream.prefix, req.tableid(), req.id(), req.command());
      const Command cmd{req.tableid(), req.id(), req.serialno(), req.command()};
      W out;
      out.set_request(req.request());
      out.set_message(Envelope(log, [&] {
        return FromResult(writeTag ? drv->WriteTag(ctx, app, cmd) : drv->Run(ctx, app, cmd));
      }));
      Reply(stream, log, s, out);
      cancel();
    });
  }

  void OnRun(const StreamInfo& stream, const core::Context& sctx,
             std::shared_ptr<OpenStream<driver::RunResult, driver::RunRequest>> s, driver::RunRequest req, TaskGroup::Slot slot) {
    OnCommand(stream, sctx, std::move(s), std::move(req), false, std::move(slot));
  }
  void OnWriteTag(const StreamInfo& stream, const core::Context& sctx,
                  std::shared_ptr<OpenStream<driver::RunResult, driver::RunRequest>> s, driver::RunRequest req, TaskGroup::Slot slot) {
    OnCommand(stream, sctx, std::move(s), std::move(req), true, std::move(slot));
  }

  void OnBatchRun(const StreamInfo& stream, const core::Context& sctx,
                  std::shared_ptr<OpenStream<driver::BatchRunResult, driver::BatchRunRequest>> s,
                  driver::BatchRunRequest req, TaskGroup::Slot slot) {
    const std::string id = req.request();
    Launch(stream, sctx, s, id, std::move(slot), [this, stream, sctx, s, req = std::move(req)] {
      auto [ctx, cancel] = RequestCtx(logger::NewTableContext(sctx, req.tableid()));
      const logger::Logger log = logger::WithContext(ctx);
      const BatchCommand cmd{req.tableid(), {req.id().begin(), req.id().end()}, req.serialno(), req.command()};
      log.Debugf("批量执行指令: 设备表={},设备=[{}],指令={}", req.tableid(), fmt::join(cmd.Ids, " "), req.command());
      driver::BatchRunResult out;
      out.set_request(req.request());
      out.set_message(Envelope(log, [&] { return FromResult(drv->BatchRun(ctx, app, cmd)); }));
      Reply(stream, log, s, out);
      cancel();
    });
  }

  void OnDebug(const StreamInfo& stream, const core::Context& sctx,
               std::shared_ptr<OpenStream<driver::Debug, driver::Debug>> s, driver::Debug req, TaskGroup::Slot slot) {
    const std::string id = req.request();
    Launch(stream, sctx, s, id, std::move(slot), [this, stream, sctx, s, req = std::move(req)] {
      auto [ctx, cancel] = RequestCtx(sctx);
      const logger::Logger log = logger::WithContext(ctx);
      log.Debugf("调试: 请求数据={}", req.data());
      driver::Debug out;
      out.set_request(req.request());
      out.set_data(Envelope(log, [&] { return FromResult(drv->Debug(ctx, app, req.data())); }));
      Reply(stream, log, s, out);
      cancel();
    });
  }

  void OnHttpProxy(const StreamInfo& stream, const core::Context& sctx,
                   std::shared_ptr<OpenStream<driver::HttpProxyResult, driver::HttpProxyRequest>> s,
                   driver::HttpProxyRequest req, TaskGroup::Slot slot) {
    const std::string id = req.request();
    Launch(stream, sctx, s, id, std::move(slot), [this, stream, sctx, s, req = std::move(req)] {
      auto [ctx, cancel] = RequestCtx(sctx);
      const logger::Logger log = logger::WithContext(ctx);
      log.Debugf("httpProxy: type={},header={},请求数据={}", req.type(), req.headers(), req.data());
      driver::HttpProxyResult out;
      out.set_request(req.request());
      HttpHeaders headers;
      core::Status decoded = core::Status::Ok();
      if (!req.headers().empty()) {
        try {
          const nlohmann::json doc = nlohmann::json::parse(req.headers());
          if (!doc.is_object()) {
            decoded = json::TypeError(doc, "", "map[string][]string");
          } else {
            for (const auto& [k, v] : doc.items()) {
              if (v.is_null()) {
                headers[k];
                continue;
              }
              if (!v.is_array()) {
                decoded = json::TypeError(v, "", "[]string");
                break;
              }
              for (const auto& e : v) {
                if (!e.is_string()) {
                  decoded = json::TypeError(e, "", "string");
                  break;
                }
                headers[k].push_back(e.get<std::string>());
              }
            }
          }
        } catch (const std::exception& e) {
          decoded = core::Errorf("invalid JSON: {}", e.what());
        }
      }
      if (!decoded.ok()) {
        out.set_data(GrpcResult(400, fmt::format("httpProxy流错误:{}", decoded.message()), nullptr));
      } else {
        out.set_data(Envelope(log, [&] { return FromResult(drv->HttpProxy(ctx, app, req.type(), headers, req.data())); }));
      }
      Reply(stream, log, s, out);
      cancel();
    });
  }

  // --- unary platform calls ---------------------------------------------------
  template <class Req>
  core::Result<std::string> Unary(const core::Context& ctx,
                                  grpc::Status (Stub::*call)(grpc::ClientContext*, const Req&, driver::Response*),
                                  const Req& req) {
    auto stub = CurrentStub();
    if (!stub) return core::Error("rpc error: code = Unavailable desc = no connection to the driver manager");
    grpc::ClientContext cc;
    ApplyDeadline(ctx, &cc);
    driver::Response res;
    const grpc::Status st = ((*stub).*call)(&cc, req, &res);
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
  impl->streamCount = 0;
  impl->StartSupervisor();
  return std::unique_ptr<Client>(new Client(std::move(impl)));
}

Client::~Client() {
  Stop();  // the stream loops have ended: no new handler starts
  impl_->tasks.Close();
}

void Client::Stop() { impl_->Stop(); }

int32_t Client::streamCount() const { return impl_->streamCount.load(); }

core::Status Client::WriteEvent(const core::Context& ctx, const Event& event) {
  if (event.Table.empty() || event.ID.empty() || event.EventID.empty()) return core::Error("表、设备或事件ID为空");
  bool ok = true;
  std::string body = EncodeEvent(event, &ok);
  if (!ok) return core::Error("json: unsupported value: NaN or infinite float");
  auto r = impl_->Unary(ctx, &Stub::Event, impl_->PlatformRequest(std::move(body)));
  return r.ok() ? core::Status::Ok() : r.status();
}

core::Status Client::RunLog(const core::Context& ctx, const Log& log) {
  if (log.SerialNo.empty()) return core::Error("流水号为空");
  auto r = impl_->Unary(ctx, &Stub::CommandLog, impl_->PlatformRequest(EncodeLog(log)));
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
  if (!json::AppendValue(body, data)) return core::Error("json: unsupported value: NaN or infinite float");
  body.push_back('}');
  auto r = impl_->Unary(ctx, &Stub::UpdateTableData, impl_->PlatformRequest(std::move(body)));
  if (!r.ok()) return r.status();
  try {
    const nlohmann::json scratch = nlohmann::json::parse(*r);
    if (!scratch.is_object() && !scratch.is_null()) return json::TypeError(scratch, "", "map[string]interface {}");
  } catch (const std::exception&) {
    return core::Error(r->empty() ? "unexpected end of JSON input" : "invalid character in JSON result");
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
  auto r = impl_->Unary(ctx, &Stub::FindTableData, req);
  if (!r.ok()) return r.status();
  try {
    *dst = nlohmann::json::parse(*r);
  } catch (const std::exception& e) {
    return core::Errorf("解析请求结果错误: {}", r->empty() ? "unexpected end of JSON input" : e.what());
  }
  return core::Status::Ok();
}

}  // namespace sdk
