// A small HTTP server with runtime statistics of the process: what a
// profiling endpoint offers an operator who wants to see memory, threads,
// CPU time and open files of a running driver.
//
// GET /debug/pprof/        text summary
// GET /debug/pprof/vars    the same as JSON
//
// Thread-safety: Start and the destructor are called by the owner; requests
// are served on the server's own threads.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <thread>

namespace httplib {
class Server;
}

namespace sdk {

class ProfilingServer {
 public:
  ProfilingServer();
  ~ProfilingServer();  // stops serving and joins the thread

  // Binds `address` ("host:port", host may be bracketed or empty) now and
  // serves it in a thread of its own, listening before it returns; logs
  // "pprof启动: 地址=%s" or the failure line. Called once, by the owner.
  void Start(const std::string& address, const std::string& host, const std::string& port);

 private:
  std::unique_ptr<httplib::Server> srv_;
  std::atomic<bool> ended_{false};  // the serving thread has returned
  std::thread thread_;
};

// The statistics served, as JSON (exposed for tests).
std::string ProcessStatsJson();

}  // namespace sdk
