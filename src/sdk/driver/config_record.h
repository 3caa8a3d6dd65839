// The configuration record of the process: one field per setting, grouped
// by section. The key table (config_keys.h) fills it, the loader (config.h)
// decodes into it.
//
// Thread-safety: a record is filled on one thread and only read afterwards,
// except `GroupID`, which is replaced and read as one indivisible value from
// any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>

#include "core/duration.h"
#include "core/mutex.h"
#include "logger/logger.h"
#include "sdk/mq/mq.h"

namespace sdk {

// A text that is read and replaced as one value from any thread.
class AtomicText {
 public:
  AtomicText() = default;
  AtomicText(const AtomicText& o) : v_(o.Get()) {}
  AtomicText& operator=(const AtomicText& o) {
    Set(o.Get());
    return *this;
  }
  std::string Get() const EXCLUDES(mu_) {
    core::MutexLock lk(mu_);
    return v_;
  }
  void Set(std::string v) EXCLUDES(mu_) {
    core::MutexLock lk(mu_);
    v_ = std::move(v);
  }

 private:
  mutable core::Mutex mu_;
  std::string v_ GUARDED_BY(mu_);
};

struct HealthConfig {
  core::Duration RequestTime{0};
  int64_t Retry = 0;
};

// The driver-manager connection settings (`driverGrpc` section).
struct DriverGrpcConfig {
  std::string Host;
  int64_t Port = 0;
  HealthConfig Health;
  core::Duration WaitTime{0};
  core::Duration Timeout{0};
  int64_t Limit = 0;         // MiB
  int64_t MaxRequests = 64;  // stream requests handled at once; below 1 counts as 1
  tls::Settings Tls{};
};

struct DriverIdentity {
  std::string ID;
  std::string Name;
};

struct PprofConfig {
  bool Enable = false;
  std::string Host;
  std::string Port;
};

// The operator's HTTP endpoint of metrics, liveness and readiness (`metrics` section).
struct MetricsConfig {
  bool Enable = false;
  std::string Host = "127.0.0.1";
  int64_t Port = 9110;
};

// Limits of user scripts (`script` section). The initial values are the
// built-in defaults, so code run without a loaded configuration gets them too.
struct ScriptConfig {
  core::Duration TimerTimeout{std::chrono::seconds(60)};  // one timer run; 0: none
  int64_t MemoryLimit = 128;                              // MiB per engine runtime; 0: none
  int64_t StackSize = 1024;                               // KiB of native stack per run; 0: unchecked
  std::string ModuleRoot;  // where `require` may read; empty: node_modules beside the configuration file
};

struct Config {
  std::string ServiceID;
  AtomicText GroupID;
  std::string Project;
  DriverIdentity Driver;
  DriverGrpcConfig DriverGrpc;
  logger::Config Log;
  mq::Config MQ;
  PprofConfig Pprof;
  ScriptConfig Script;
  MetricsConfig Metrics;
};

}  // namespace sdk
