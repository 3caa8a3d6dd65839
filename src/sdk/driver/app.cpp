/*
 * Brings the driver process up, keeps it running until a termination signal and takes it down.
 * NewApp passes the configuration to Create, which returns at the first failed check or queue
 * error and otherwise yields an app with queue, point writer and optional HTTP endpoints. Start
 * launches the client, waits for the signal and runs Shutdown. Broker state flows from the queue's
 * callbacks through one shared atomic flag into the metrics snapshot and the readiness list.
 */
#include "sdk/driver/app.h"

#include <pthread.h>
#include <signal.h>

#include <iostream>

#include "core/text.h"
#include "logger/logger.h"
#include "sdk/driver/health.h"
#include "sdk/driver/pprof.h"
#include "sdk/metrics/server.h"
#include "sdk/mq/buffered.h"
#include "sdk/mq/factory.h"
#include "sdk/tls/probe.h"

namespace sdk {

namespace {

// Follows the broker connection for the readiness check and the metrics.
class BrokerWatch final : public mq::Callback {
 public:
  explicit BrokerWatch(std::shared_ptr<std::atomic<bool>> up) : up_(std::move(up)) {}
  core::Status Connect(mq::MQ&) override {
    up_->store(true);
    return core::Status::Ok();
  }
  core::Status Lost(mq::MQ&) override {
    up_->store(false);
    return core::Status::Ok();
  }

 private:
  // Shared ownership keeps the flag valid for a late callback even when the app is gone.
  std::shared_ptr<std::atomic<bool>> up_;
};

}  // namespace

core::Result<std::unique_ptr<AppImpl>> AppImpl::Create(Config& cfg, const std::vector<std::string>& warnings) {
  if (cfg.ServiceID.empty()) return core::Error("服务id不能为空");
  if (cfg.Driver.ID.empty() || cfg.Driver.Name.empty()) return core::Error("驱动id或name不能为空");
  // Filled in before InitLogger receives cfg.Log; project p1, service s1 and driver d1 give the
  // name p1-s1-d1.
  cfg.Log.Syslog.ProjectId = cfg.Project;
  cfg.Log.Syslog.ServiceName = fmt::format("{}-{}-{}", cfg.Project, cfg.ServiceID, cfg.Driver.ID);
  logger::InitLogger(cfg.Log);
  for (const std::string& w : warnings) logger::Warnf("{}", w);
  if (logger::IsLevelEnabled(logger::DebugLevel)) logger::Debugf("配置: {}", FormatConfig(cfg));

  // The constructor is private, so std::make_unique cannot reach it. An early return below
  // destroys the partly built app.
  std::unique_ptr<AppImpl> app(new AppImpl(cfg));
  // The transport's reconnect pauses and the backlog's retry pauses run on one clock.
  core::Clock& clock = core::SystemClock();
  auto conn = mq::NewMQ(cfg.MQ, clock);
  if (!conn.ok()) return core::Errorf("初始化消息队列错误,{}", conn.status().message());
  // Messages published while the broker is unreachable wait in a bounded
  // backlog (optionally spooled to disk) and are sent in order once it is back.
  auto buffered = mq::WithBuffer(std::move(*conn), cfg.MQ.Buffer, clock);
  if (!buffered.ok()) return core::Errorf("初始化消息队列错误,{}", buffered.status().message());
  app->mq_ = std::move(*buffered);
  app->writer_ = std::make_unique<PointWriter>(*app->mq_.mq, cfg.Project, cfg.GroupID, cfg.MQ.Timeout, app->tables_);

  app->transport_ = core::AsciiLower(cfg.MQ.Type);
  // Only the switch of the transport in use counts: with type "MQTT", lower-cased above, an
  // enabled Kafka switch is ignored.
  app->transport_tls_ = (app->transport_ == "mqtt" && cfg.MQ.MQTT.Tls.Enable) ||
                        (app->transport_ == "rabbit" && cfg.MQ.Rabbit.Tls.Enable) ||
                        (app->transport_ == "kafka" && cfg.MQ.Kafka.Tls.Enable);
  // The flag starts as true, so a link that came up before this registration needs no Connect call
  // to count as up.
  app->mq_.mq->Callback(std::make_shared<BrokerWatch>(app->broker_up_));
  // The lambda holds a raw pointer to the app; probe_ is declared after the members that Probe
  // reads, so it is destroyed before them.
  app->probe_ = metrics::ProbeHandle([a = app.get()](metrics::Snapshot& s) { a->Probe(s); });
  if (cfg.Metrics.Enable) {
    const std::string address = JoinHostPort(cfg.Metrics.Host, std::to_string(cfg.Metrics.Port));
    app->metrics_ = std::make_unique<metrics::HttpServer>([a = app.get()] { return a->Unready(); });
    auto port = app->metrics_->Start(cfg.Metrics.Host, static_cast<int>(cfg.Metrics.Port));
    // The port that Start reports is kept and logged, not the configured one; after a failure
    // metrics_port_ stays 0.
    if (port.ok()) {
      app->metrics_port_ = *port;
      logger::Infof("指标服务启动: 地址={}", JoinHostPort(cfg.Metrics.Host, std::to_string(*port)));
    } else {
      // The driver works without it.
      logger::Errorf("指标服务启动: 地址={}. {}", address, port.status().message());
      app->metrics_.reset();
    }
  }

  if (cfg.Pprof.Enable) {
    app->pprof_ = std::make_unique<ProfilingServer>();
    app->pprof_->Start(JoinHostPort(cfg.Pprof.Host, cfg.Pprof.Port), cfg.Pprof.Host, cfg.Pprof.Port);
  }
  return app;
}

AppImpl::AppImpl(Config& cfg) : cfg_(cfg) {}
// Defined here because the header only forward-declares HttpServer and ProfilingServer, and
// unique_ptr needs complete types to delete them.
AppImpl::~AppImpl() = default;

std::string AppImpl::GetProjectId() const { return cfg_.Project; }

void AppImpl::StartClient(std::shared_ptr<Driver> driver) {
  cli_ = Client::Start(*this, std::move(driver), cfg_, tables_);
  // Stored only after cli_ is set: other threads read this atomic pointer, and until then they see
  // null and count zero streams.
  started_.store(cli_.get());
}

void AppImpl::Probe(metrics::Snapshot& s) const {
  s.brokers[transport_] = broker_up_->load();
  // Without the buffering wrapper the cast gives null and no queue entry is added. The first count
  // adds direct and flushed messages, so 90 and 10 show as 100; the second adds failed and
  // rejected.
  if (auto* b = dynamic_cast<mq::BufferedMQ*>(mq_.mq.get())) {
    const mq::BufferStats st = b->Stats();
    s.queues.push_back(
        {transport_, st.direct + st.flushed, st.failed + st.rejected, st.buffered, st.dropped, st.pending, st.resent});
  }
  const Client* c = started_.load();
  s.streams = c != nullptr ? c->streamCount() : 0;
  // Failed handshakes of the links that use TLS (zero until one fails).
  const std::map<std::string, uint64_t> refused = tls::Refusals();
  const auto add = [&](const std::string& link, bool on) {
    auto it = refused.find(link);
    // A link with TLS on is listed even at 0; one with TLS off appears only if refusals were
    // recorded for it.
    if (on || it != refused.end()) s.tls_failures[link] = it != refused.end() ? it->second : 0;
  };
  add(transport_, transport_tls_);
  add("driver_manager", cfg_.DriverGrpc.Tls.Enable);
}

std::vector<std::string> AppImpl::Unready() const {
  std::vector<std::string> missing;
  if (!broker_up_->load()) missing.push_back(fmt::format("message broker ({}): not connected", transport_));
  const Client* c = started_.load();
  const int32_t streams = c != nullptr ? c->streamCount() : 0;
  if (streams < HealthCheck::kStreams) {
    missing.push_back(fmt::format("driver manager: {} of {} request streams open", streams, HealthCheck::kStreams));
  }
  // What the other modules report through their probes (the driver's run).
  for (std::string& line : metrics::Metrics::Get().Read().not_ready) missing.push_back(std::move(line));
  return missing;
}

void AppImpl::Start(std::shared_ptr<Driver> driver) {
  StartClient(driver);
  const int sig = WaitForTerminationSignal();
  Shutdown(*driver, sig);
  // _Exit runs no destructors or exit handlers, so pending log lines and output are flushed by
  // hand.
  logger::Flush();
  std::cout.flush();
  std::_Exit(0);
}

void AppImpl::Shutdown(Driver& driver, int signal) {
  // A failed driver stop is only logged, so the remaining steps still run. The client stops before
  // the queue closes, so that no new request handler starts on a closed queue. cli_ is stopped but
  // not reset, which keeps the pointer in started_ valid.
  if (auto st = driver.Stop(core::Context(), *this); !st.ok()) {
    logger::Warnf("驱动停止: {}", st.message());
  }
  metrics_.reset();  // nothing to show once the driver stops
  if (cli_) cli_->Stop();
  if (mq_.close) mq_.close();
  pprof_.reset();
  logger::Debugf("关闭服务: 信号={}", SignalName(signal));
}

namespace {
core::Status NoClient() { return core::Error("the driver-manager client is not started"); }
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
  std::vector<std::string> warnings;
  // Collected as text first, because the logger is set up only inside Create.
  for (const UnknownKey& k : CfgLoader().UnknownKeys()) warnings.push_back(UnknownKeyText(k));
  auto app = AppImpl::Create(Cfg(), warnings);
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
  // New threads inherit this mask. A thread started earlier with the signals unblocked could
  // receive one and end the process by default action, skipping Shutdown.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

int WaitForTerminationSignal() {
  const sigset_t set = TerminationSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  int sig = 0;
  // sigwait returns an error number on failure and sig is then not usable, so the wait repeats
  // until it returns 0.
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
  // The colons of an IPv6 address would blend with the port separator: ::1 and 8080 give
  // [::1]:8080.
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + port;
  return host + ":" + port;
}

}  // namespace sdk
