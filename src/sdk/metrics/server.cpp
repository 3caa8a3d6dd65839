#include "sdk/metrics/server.h"

#include <httplib.h>
#include <sys/socket.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "sdk/metrics/metrics.h"

namespace metrics {

HttpServer::HttpServer(ReadinessCheck ready) : srv_(std::make_unique<httplib::Server>()) {
  // Address reuse for a quick restart, but no port sharing: a second driver
  // on the same port must fail rather than answer half of the scrapes.
  srv_->set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  srv_->Get("/metrics", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(Metrics::Get().Text(), "text/plain; version=0.0.4; charset=utf-8");
  });
  srv_->Get("/healthz", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("ok\n", "text/plain; charset=utf-8");
  });
  srv_->Get("/readyz", [ready = std::move(ready)](const httplib::Request&, httplib::Response& res) {
    const std::vector<std::string> missing = ready ? ready() : std::vector<std::string>{};
    if (missing.empty()) {
      res.set_content("ready\n", "text/plain; charset=utf-8");
      return;
    }
    std::string body = "not ready\n";
    for (const auto& m : missing) body += m + "\n";
    res.status = 503;
    res.set_content(body, "text/plain; charset=utf-8");
  });
}

HttpServer::~HttpServer() {
  srv_->stop();
  if (thread_.joinable()) thread_.join();
}

core::Result<int> HttpServer::Start(const std::string& host, int port) {
  if (port < 0 || port > 65535) return core::Errorf("invalid port {}", port);
  // An empty host listens on every interface: the IPv6 wildcard (dual stack
  // on Linux), else the IPv4 one where IPv6 is off.
  const std::vector<std::string> hosts =
      host.empty() ? std::vector<std::string>{"::", "0.0.0.0"} : std::vector<std::string>{host};
  int bound = -1;
  int err = 0;
  for (const auto& h : hosts) {
    bound = port == 0 ? srv_->bind_to_any_port(h) : (srv_->bind_to_port(h, port) ? port : -1);
    if (bound >= 0) break;
    err = errno;
  }
  if (bound < 0) return core::Errorf("bind {}:{}: {}", host, port, std::strerror(err));
  auto ended = std::make_shared<std::atomic<bool>>(false);
  thread_ = std::thread([this, ended] {
    srv_->listen_after_bind();
    *ended = true;
  });
  // Serving before returning: a stop that came before the server thread
  // started to listen would be missed, and the thread would never end.
  while (!srv_->is_running() && !*ended) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  return bound;
}

}  // namespace metrics
