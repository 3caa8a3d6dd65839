#include "sdk/driver/app.h"

#include <pthread.h>
#include <signal.h>

#include <iostream>

#include "logger/logger.h"
#include "sdk/driver/pprof.h"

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
  app->mq_ = std::move(*conn);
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

void AppImpl::Start(std::shared_ptr<Driver> driver) {
  // The driver-manager client is created and started here once it exists;
  // until then the driver waits for its manager without one.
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
  if (mq_.close) mq_.close();
  pprof_.reset();
  logger::Debugf("关闭服务: 信号={}", SignalName(signal));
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
