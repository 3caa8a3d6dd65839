// The SDK's application object: identity checks, logger and queue start-up,
// the optional profiling server, and the process's stop sequence.
//
// Thread-safety: created and started on the main thread; GetProjectId and
// mq() may be called from any thread afterwards.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sdk/driver/caches.h"
#include "sdk/driver/client.h"
#include "sdk/driver/config.h"
#include "sdk/driver/driver.h"
#include "sdk/driver/point_writer.h"
#include "sdk/metrics/metrics.h"
#include "sdk/mq/mq.h"

namespace metrics {
class HttpServer;
}

namespace sdk {

class ProfilingServer;

class AppImpl final : public App {
 public:
  // The steps of NewApp without ending the process: a failure returns the
  // text that NewApp prints ("服务id不能为空", "驱动id或name不能为空",
  // "初始化消息队列错误,<cause>"). Fills cfg.Log.Syslog and starts the logger.
  // `warnings` are logged at warning level as soon as the logger is set up
  // (the unknown keys of the configuration file).
  static core::Result<std::unique_ptr<AppImpl>> Create(Config& cfg, const std::vector<std::string>& warnings = {});
  ~AppImpl() override;

  std::string GetProjectId() const override;
  [[noreturn]] void Start(std::shared_ptr<Driver> driver) override;
  core::Status WritePoints(const core::Context& ctx, const entity::Point& p) override {
    return writer_->WritePoints(ctx, p);
  }
  core::Status WriteWarning(const core::Context& ctx, const entity::Warn& w) override {
    return writer_->WriteWarning(ctx, w);
  }
  core::Status WriteWarningRecovery(const core::Context& ctx, const std::string& tableId, const std::string& dataId,
                                    const entity::WarnRecovery& w) override {
    return writer_->WriteWarningRecovery(ctx, tableId, dataId, w);
  }
  void LogDebug(const std::string& table, const std::string& id, const nlohmann::json& message) override {
    writer_->LogLine("debug", table, id, message);
  }
  void LogInfo(const std::string& table, const std::string& id, const nlohmann::json& message) override {
    writer_->LogLine("info", table, id, message);
  }
  void LogWarn(const std::string& table, const std::string& id, const nlohmann::json& message) override {
    writer_->LogLine("warn", table, id, message);
  }
  void LogError(const std::string& table, const std::string& id, const nlohmann::json& message) override {
    writer_->LogLine("error", table, id, message);
  }
  core::Status WriteEvent(const core::Context& ctx, const Event& event) override;
  core::Status RunLog(const core::Context& ctx, const Log& log) override;
  core::Status UpdateTableData(const core::Context& ctx, const std::string& table, const std::string& id,
                               const nlohmann::json& data) override;
  core::Status FindDevice(const core::Context& ctx, const std::string& table, const std::string& id,
                          nlohmann::json* dst) override;

  // Creates and starts the driver-manager client (the first step of Start).
  void StartClient(std::shared_ptr<Driver> driver);
  Client* client() { return cli_.get(); }

  // Device-to-table caches, filled from each start request.
  DeviceTables& device_tables() { return tables_; }

  // The stop sequence after `signal` arrived: driver, client, queue. Returns
  // instead of ending the process.
  void Shutdown(Driver& driver, int signal);

  mq::MQ& mq() { return *mq_.mq; }
  const Config& cfg() const { return cfg_; }

  // What keeps the driver from being ready (broker, driver-manager streams,
  // and what other modules report through their metrics probes, such as a
  // driver run that failed to start), one text per missing part; empty when
  // ready. Any thread.
  std::vector<std::string> Unready() const;
  // The port the metrics endpoint listens on; 0 when it does not.
  int MetricsPort() const { return metrics_port_; }

 private:
  explicit AppImpl(Config& cfg);
  // The scrape-time values the app knows: broker, queue counts, streams.
  void Probe(metrics::Snapshot& s) const;

  Config& cfg_;
  mq::Connection mq_;
  DeviceTables tables_;
  std::unique_ptr<PointWriter> writer_;
  std::unique_ptr<Client> cli_;
  std::atomic<Client*> started_{nullptr};  // cli_ once started, for other threads
  std::unique_ptr<ProfilingServer> pprof_;
  std::string transport_;       // the queue's type, lower case
  bool transport_tls_ = false;  // whether the queue's link uses TLS
  std::shared_ptr<std::atomic<bool>> broker_up_ = std::make_shared<std::atomic<bool>>(true);
  // Last, so that they go first: they read the members above.
  metrics::ProbeHandle probe_;
  std::unique_ptr<metrics::HttpServer> metrics_;
  int metrics_port_ = 0;
};

// NewApp on Cfg(): on failure writes the text to stderr and ends the process (status 1).
std::unique_ptr<AppImpl> NewApp();

// Blocks SIGINT and SIGTERM in the calling thread and the threads it starts
// later, so that Start can wait for them. Call first thing in main.
void BlockTerminationSignals();
// Waits for SIGINT or SIGTERM (blocked beforehand) and returns its number.
// Afterwards a second signal ends the process at once.
int WaitForTerminationSignal();
// "interrupt", "terminated", or "signal N".
std::string SignalName(int sig);

// "host:port", the host in brackets when it contains a colon.
std::string JoinHostPort(const std::string& host, const std::string& port);

}  // namespace sdk
