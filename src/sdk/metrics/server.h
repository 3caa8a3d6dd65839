// The operator's HTTP endpoint: the metrics in the Prometheus text format,
// liveness and readiness.
//
// GET /metrics   the exposition of Metrics::Get()
// GET /healthz   200 "ok" while the process serves
// GET /readyz    200 "ready" when the readiness check finds nothing missing,
//                else 503 with one line per missing part
//
// Thread-safety: Start and the destructor are called by the owner; requests
// are served on the server's own threads and call the readiness check there.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/status.h"

namespace httplib {
class Server;
}

namespace metrics {

// What keeps the process from being ready, one text per missing part; empty when ready.
using ReadinessCheck = std::function<std::vector<std::string>()>;

class HttpServer {
 public:
  explicit HttpServer(ReadinessCheck ready);
  ~HttpServer();  // stops serving and joins the thread
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds host:port now (port 0: any free port) and serves in a thread of
  // its own; the bound port, or the failure to bind.
  core::Result<int> Start(const std::string& host, int port);

 private:
  std::unique_ptr<httplib::Server> srv_;
  std::thread thread_;
};

}  // namespace metrics
