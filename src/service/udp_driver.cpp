/*
 * Runs the UDP driver: it replaces the running configuration on a start, ends it on a stop and
 * forwards commands in between. Start and StartRead differ only in where the decoded instance
 * comes from and meet in StartWith, which builds the new run first and then switches to it under
 * the exclusive lock. start_mu_ orders the starts and is taken before lock_; lock_ guards the
 * server and timer sets, which Run holds shared while it sends. The reason for a failed start sits
 * under its own state_mu_, so readiness can be read during a switch.
 */
#include "service/udp_driver.h"

#include <fmt/format.h>

#include <memory>
#include <mutex>
#include <optional>

#include "core/text.h"
#include "logger/logger.h"
#include "model/model.h"
#include "model/schema.h"
#include "scriptenv/vm.h"
#include "sdk/metrics/metrics.h"
#include "service/context/managed_context.h"
#include "service/script/script_vm.h"

namespace service {

namespace {

// The first line of an error's text: the readiness report has one line per part.
std::string FirstLine(const core::Status& st) {
  // Cuts at the first CR or LF, then trims: "bind failed \r\ndetail" becomes "bind failed".
  std::string text = st.message();
  if (const size_t cut = text.find_first_of("\r\n"); cut != std::string::npos) text.resize(cut);
  return std::string(core::TrimSpace(text));
}

// The instance decoded in the SDK's parse of a start request.
class InstanceRead final : public sdk::StartReader {
 public:
  void Begin(const nlohmann::json* array) override { decoder_->Begin(array); }
  void Element(const nlohmann::json* array, size_t index, nlohmann::json&& element) override {
    decoder_->Element(array, index, std::move(element));
  }
  // Ends the decode: the decoder is gone afterwards, so Begin and Element must not be called
  // again.
  void Document(const nlohmann::json& document) override {
    instance_ = decoder_->Finish(document);
    decoder_.reset();  // what it kept for the decode
  }

  // Whether the SDK handed the document over (it did unless it refused the text).
  bool done() const { return instance_.has_value(); }
  // Needs done() to be true and is meant for one call, since it moves the result out.
  core::Result<model::DriverInstance> Take() { return std::move(*instance_); }

 private:
  std::unique_ptr<model::InstanceDecoder> decoder_ = std::make_unique<model::InstanceDecoder>();
  std::optional<core::Result<model::DriverInstance>> instance_;
};

}  // namespace

// The probe calls back into this object. probe_ is the last member declared and so the first
// destroyed, before the state that Unready reads.
UdpDriver::UdpDriver(int64_t port, ServerOptions options, DriverSettings settings)
    : port_(port),
      options_(options),
      settings_(std::move(settings)),
      managedCtx_(std::make_unique<context::ManagedContext>()),
      probe_([this](metrics::Snapshot& s) {
        s.engine_bytes = static_cast<int64_t>(scriptenv::EngineBytes());
        for (std::string& line : Unready()) s.not_ready.push_back(std::move(line));
      }) {}

// Defined here because the header only forward declares ManagedContext. Members go in reverse
// order, so the timer sets and the server end before the context store the server points to.
UdpDriver::~UdpDriver() = default;

UdpDriver::StartStopLock::StartStopLock(UdpDriver& d) : mu_(d.lock_) {
  // Commands in flight would hold the lock until their deadline (which may be
  // minutes away): their scripts are stopped, and so is any command that gets
  // in before the lock is ours.
  d.cmdSender_.BeginStopping();
  // Ends the stopping state when the constructor exits, which is after mu_.lock() has returned.
  // Ending it earlier would let a newly arrived command run on and hold the lock.
  struct End {
    CommandSender& s;
    ~End() { s.EndStopping(); }
  } end{d.cmdSender_};
  mu_.lock();
}

UdpDriver::StartStopLock::~StartStopLock() { mu_.unlock(); }

std::vector<std::string> UdpDriver::Unready() const {
  core::MutexLock lk(state_mu_);
  if (not_running_.empty()) return {};
  return {fmt::format("driver: not running (last start failed: {})", not_running_)};
}

void UdpDriver::SetNotRunning(std::string reason) {
  core::MutexLock lk(state_mu_);
  not_running_ = std::move(reason);
}

// Works on locals only, so an early return discards the partial build. It runs without lock_,
// while the old server may still be receiving.
core::Result<UdpDriver::NextRun> UdpDriver::Build(const core::Context& ctx, const logger::Logger& log, sdk::App& app,
                                                  std::string_view config,
                                                  core::Result<model::DriverInstance> instance) {
  if (!instance.ok()) {
    log.Errorf("启动驱动: 解析驱动配置失败, config = {}, {:+}", config, instance.status());
    return core::Errorf("解析驱动配置失败, {:+}", instance.status());
  }
  if (instance->Models.empty()) log.Warnf("启动驱动: 该驱动未关联任何设备表");
  const std::string script(core::TrimSpace(instance->Config.Settings.ParseScript));
  if (script.empty()) {
    log.Errorf("启动驱动: 驱动实例数据处理脚本不能为空");
    return core::Error("数据处理脚本不能为空");
  }
  auto program = CompileProgram(script, "parser");
  if (!program.ok()) {
    log.Errorf("启动驱动: 解析数据处理脚本失败, {},\r\n {:+}", script, program.status());
    return core::Errorf("解析数据处理脚本失败, {:+}", program.status());
  }

  NextRun next;
  auto devices = std::make_shared<DeviceMgr>();
  for (const model::Model& table : instance->Models) {
    auto merged = std::make_shared<const model::Model>(model::mergeConfig(instance->Config, table));
    // A table without devices is left out whole: no registry entry, no command table, no timers.
    if (merged->Devices.empty()) {
      log.Infof("启动驱动: 设备表={}. 设备表内没有添加任何设备", merged->Id);
      continue;
    }
    devices->AddDevices(ctx, merged);
    next.tables.addTable(ctx, *merged);
    // The sets are built here but not started; StartWith starts them once the new server runs.
    for (const model::Device& d : merged->Devices) {
      next.timers[model::DeviceKey(merged->Id, d.Id)] =
          DeviceTimers::New(merged->Id, d, settings_.project, Group(), settings_.timer_timeout, *settings_.clock);
    }
  }
  int64_t timeout = instance->Config.Settings.WriteTimeout;
  // Milliseconds: 0 or a negative value becomes 5000, while 200 stays 200.
  if (timeout < 1) timeout = 5000;
  next.server = std::make_unique<Server>(port_, std::chrono::milliseconds(timeout), app, managedCtx_.get(),
                                         std::move(devices), std::move(*program), Group(), options_);
  return next;
}

core::Status UdpDriver::Start(const core::Context& ctx, sdk::App& app, std::string_view config) {
  return StartWith(ctx, app, config, [config] { return model::DecodeInstance(config); });
}

std::unique_ptr<sdk::StartReader> UdpDriver::NewStartReader() { return std::make_unique<InstanceRead>(); }

core::Status UdpDriver::StartRead(const core::Context& ctx, sdk::App& app, std::string_view config,
                                  std::unique_ptr<sdk::StartReader> read) {
  auto* mine = dynamic_cast<InstanceRead*>(read.get());
  // A null or foreign reader, or one that never got its document, falls back to decoding the text.
  // Otherwise mine stays valid because read lives until StartWith returns.
  if (mine == nullptr || !mine->done()) return Start(ctx, app, config);
  return StartWith(ctx, app, config, [mine] { return mine->Take(); });
}

core::Status UdpDriver::StartWith(const core::Context& ctx, sdk::App& app, std::string_view config,
                                  const std::function<core::Result<model::DriverInstance>()>& decode) {
  const logger::Logger log = logger::WithContext(ctx);
  log.Infof("启动驱动: {}", config);
  // Taken before decode() is called, so decoding, building and switching of two start requests
  // never interleave.
  const core::MutexLock one_start(start_mu_);
  // The running configuration serves on while the new one is built.
  auto next = Build(ctx, log, app, config, decode());
  if (!next.ok()) {
    // Refused: the running configuration and its commands go on untouched.
    WriterFirstMutex::Reader lk(lock_);
    // Reading server_ needs only the shared lock, which leaves commands in flight alone. A reason
    // is recorded only when no older run is left to serve.
    if (server_) {
      log.Warnf("启动驱动: 新配置未生效, 驱动继续按上一次启动的配置运行");
    } else {
      SetNotRunning(FirstLine(next.status()));
    }
    return next.status();
  }
  const StartStopLock lk(*this);

  // The switch: the old timers stop and every per-device script context is
  // dropped while neither server's loops handle a datagram.
  const auto at_switch = [this]() REQUIRES(lock_) {
    for (auto& [key, timers] : deviceTimers_) (void)timers->Stop();
    managedCtx_->Intersection({});
  };
  // False on a first start, when the new server cannot take over, or when TakeOver fails. All
  // three go through the full stop and fresh bind below.
  const bool taken_over =
      server_ && next->server->CanTakeOver(*server_) && next->server->TakeOver(ctx, *server_, at_switch).ok();
  core::Status started = core::Status::Ok();
  if (taken_over) {
    server_.reset();  // stopped, its sockets now the new server's
  } else {
    // Another port: the old run stops and the port is bound anew.
    StopLocked();
    // The old server must have stopped by now, as both use port_. Clearing between its stop and
    // the new start keeps old script contexts from the new run.
    managedCtx_->Intersection({});
    started = next->server->start(ctx);
  }
  // Commands use the tables of this start even when its server failed.
  cmdSender_.Replace(std::move(next->tables));
  // The assignment destroys the old sets, which were already stopped on either path. If the server
  // failed, the new sets stay here unstarted until the next start replaces them.
  deviceTimers_ = std::move(next->timers);
  if (!started.ok()) {
    log.Errorf("启动驱动: 启动 UDP 服务失败, {:+}", started);
    core::Status err = core::Errorf("启动 UDP 服务失败, {:+}", started);
    // server_ is null on this path, so Unready has to report the failure. Only the first line is
    // kept for it; the caller gets the full error.
    SetNotRunning(FirstLine(err));
    return err;
  }
  server_ = std::move(next->server);
  SetNotRunning("");
  // Timers start last, so none runs for a configuration whose server did not start.
  for (auto& [key, timers] : deviceTimers_) {
    (void)timers->Start();
    logger::WithContext(logger::NewTableContext(ctx, timers->tableId()))
        .Infof("启动定时器: 设备表={},设备={}. 成功", timers->tableId(), timers->deviceId());
  }
  return core::Status::Ok();
}

// Stopped timer sets stay in the map, and TimerSets still counts them, until the next start
// replaces it. not_running_ is untouched, so a requested stop is not reported as a failed start.
void UdpDriver::StopLocked() {
  if (server_) {
    server_->stop();
    server_.reset();
  }
  for (auto& [key, timers] : deviceTimers_) (void)timers->Stop();
}

core::Status UdpDriver::Stop(const core::Context&, sdk::App&) {
  const StartStopLock lk(*this);
  StopLocked();
  return core::Status::Ok();
}

core::Result<std::string> UdpDriver::Schema(const core::Context&, sdk::App&) { return model::Schema(); }

core::Result<sdk::ResultValue> UdpDriver::Run(const core::Context& ctx, sdk::App& app, const sdk::Command& cmd) {
  // Held until the send has finished, so the command tables cannot be replaced under a command.
  WriterFirstMutex::Reader lk(lock_);
  auto command = model::DecodeCommand(cmd.Command);
  if (!command.ok()) {
    // An undecodable command counts as rejected and is only returned as an error; a failed send
    // counts as failed and is also written to both logs.
    metrics::Metrics::Get().Command(metrics::CommandOutcome::kRejected);
    return core::Errorf("解析指令失败, {:+}", command.status());
  }
  if (auto st = cmdSender_.sendCommand(ctx, cmd.SerialNo, cmd.Table, cmd.Id, *command); !st.ok()) {
    metrics::Metrics::Get().Command(metrics::CommandOutcome::kFailed);
    logger::WithContext(ctx).Errorf("发送指令: 设备表={},设备={},serialNo={}. 发送失败, {:+}", cmd.Table, cmd.Id,
                                    cmd.SerialNo, st);
    app.LogError(cmd.Table, cmd.Id, fmt::format("发送指令失败, {:+}", st));
    return st;
  }
  metrics::Metrics::Get().Command(metrics::CommandOutcome::kSent);
  app.LogInfo(cmd.Table, cmd.Id, "发送指令成功");
  return sdk::ResultValue::object();
}

// This and the three operations below use neither lock_ nor driver state, so they answer at once
// even during a switch.
core::Result<sdk::ResultValue> UdpDriver::WriteTag(const core::Context&, sdk::App&, const sdk::Command&) {
  return core::Error("不支持数据点写入");
}

core::Result<sdk::ResultValue> UdpDriver::BatchRun(const core::Context&, sdk::App&, const sdk::BatchCommand&) {
  return core::Error("不支持批量写入指令");
}

core::Result<sdk::ResultValue> UdpDriver::Debug(const core::Context&, sdk::App&, std::string_view) {
  return core::Error("不支持 debug");
}

core::Result<sdk::ResultValue> UdpDriver::HttpProxy(const core::Context&, sdk::App&, const std::string&,
                                                    const sdk::HttpHeaders&, std::string_view) {
  return core::Error("不支持 Http Proxy 功能");
}

std::shared_ptr<UdpDriver> NewUDPDriver(int64_t port, ServerOptions options, DriverSettings settings) {
  // Constructed in place, as probe_ holds the driver's address and the object must not move.
  return std::make_shared<UdpDriver>(port, options, std::move(settings));
}

}  // namespace service
