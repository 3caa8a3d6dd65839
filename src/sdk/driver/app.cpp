#include "sdk/driver/app.h"

#include <pthread.h>
#include <signal.h>

#include <iostream>

#include "logger/logger.h"
#include "sdk/driver/pprof.h"
#include "sdk/mq/buffered.h"

namespace sdk {

core::Result<std::unique_ptr<AppImpl>> AppImpl::Create(Config& cfg) {
  if (cfg.ServiceID.empty()) return core::Error("服务id不能为空");
  if (cfg.Driver.ID.empty() || cfg.Driver.Name.empty()) return core::Error("驱动id或name不能为空");
  cfg.Log.Syslog.ProjectId = cfg.Project;
  cfg.Log.Syslog.ServiceName = fmt::format("{}-{}-{}", cfg.Project, cfg.ServiceID, cfg.Driver.ID);
  logger::InitLogger(cfg.Log);
  if (logger::IsLevelEnabled(logger::DebugLevel)) logger::Debugf("配置: {}", FormatConfig(cfg));

  std::unique_ptr<AppImpl> app(new AppImpl(cfg));
  auto conn = mq::NewMQ(cfg.MQ);
  if (!conn.ok()) return core::Errorf("初始化消息队列错误,{}", conn.status().message());
  // Messages published while the broker is unreachable wait in a bounded
  // backlog (optionally spooled to disk) and are sent in order once it is back.
  auto buffered = mq::WithBuffer(std::move(*conn), cfg.MQ.Buffer);
  if (!buffered.ok()) return core::Errorf("初始化消息队列错误,{}", buffered.status().message());
  app->mq_ = std::move(*buffered);
  app->writer_ = std::make_unique<PointWriter>(*app->mq_.mq, cfg.Project, cfg.GroupID,
                                               cfg.MQ.Timeout, app->tables_);

  if (cfg.Pprof.Enable) {
    app->pprof_ = std::make_unique<ProfilingServer>();
    app->pprof_->Start(JoinHostPort(cfg.Pprof.Host, cfg.Pprof.Port), cfg.Pprof.Host,
                       cfg.Pprof.Port);
  }
  return app;
}

AppImpl::AppImpl(Config& cfg) : cfg_(cfg) {}
AppImpl::~AppImpl() = default;

std::string AppImpl::GetProjectId() const { return cfg_.Project; }

void AppImpl::StartClient(std::shared_ptr<Driver> driver) {
  cli_ = Client::Start(*this, std::move(driver), cfg_, tables_);
}

void AppImpl::Start(std::shared_ptr<Driver> driver) {
  StartClient(driver);
  const int sig = WaitForTerminationSignal();
  Shutdown(*driver, sig);
  logger::Flush();
  std::cout.flush();
  std::_Exit(0);
}

void AppImpl::Shutdown(Driver& driver, int signal) {
  if (auto st = driver.Stop(core::Context::Background(), *this); !st.ok()) {
    logger::Warnf("驱动停止: {}", st.message());
  }
  if (cli_) cli_->Stop();
  if (mq_.close) mq_.close();
  pprof_.reset();
  logger::Debugf("关闭服务: 信号={}", SignalName(signal));
}

namespace {
core::Status NoClient() { return core::Error("rpc error: code = Unavailable desc = the driver-manager client is not started"); }
}  // namespace

core::Status AppImpl::WriteEvent(const core::Context& ctx, const Event& event) {
  return cli_ ? cli_->WriteEvent(ctx, event) : NoClient();
}
core::Status AppImpl::RunLog(const core::Context& ctx, const Log& log) {
  return cli_ ? cli_->RunLog(ctx, log) : NoClient();
}
core::Status AppImpl::UpdateTableData(const core::Context& ctx, const std::string& table, const std::string& id,
                                      const nlohmann::json& data) {
  return cli_ ? cli_->UpdateTableData(ctx, table, id, data) : NoClient();
}
core::Status AppImpl::FindDevice(const core::Context& ctx, const std::string& table, const std::string& id,
                                 nlohmann::json* dst) {
  return cli_ ? cli_->FindDevice(ctx, table, id, dst) : NoClient();
}

std::unique_ptr<AppImpl> NewApp() {
  auto app = AppImpl::Create(Cfg());
  if (!app.ok()) {
    logger::Flush();
    std::cerr << app.status().message() << std::endl;
    std::_Exit(1);
  }
  return std::move(*app);
}

namespace {
sigset_t TerminationSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}
}  // namespace

void BlockTerminationSignals() {
  const sigset_t set = TerminationSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

int WaitForTerminationSignal() {
  const sigset_t set = TerminationSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  int sig = 0;
  while (sigwait(&set, &sig) != 0) {
  }
  // Stop listening: from now on a second signal takes its default action on this thread.
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  return sig;
}

std::string SignalName(int sig) {
  switch (sig) {
    case SIGINT:
      return "interrupt";
    case SIGTERM:
      return "terminated";
    default:
      return fmt::format("signal {}", sig);
  }
}

std::string JoinHostPort(const std::string& host, const std::string& port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + port;
  return host + ":" + port;
}

}  // namespace sdk
