#include "sdk/driver/pprof.h"

#include <httplib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "logger/logger.h"

namespace sdk {
namespace {

const auto kStarted = std::chrono::steady_clock::now();

nlohmann::json Stats() {
  nlohmann::json j;
  j["pid"] = ::getpid();
  j["uptime_seconds"] = std::chrono::duration<double>(std::chrono::steady_clock::now() - kStarted).count();
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    for (const char* key : {"VmRSS", "VmHWM", "VmSize", "Threads"}) {
      if (line.rfind(std::string(key) + ":", 0) == 0) {
        std::istringstream in(line.substr(std::strlen(key) + 1));
        long v = 0;
        in >> v;
        j[std::string(key) == "Threads" ? "threads" : std::string(key) + "_kB"] = v;
      }
    }
  }
  std::ifstream stat("/proc/self/stat");
  std::string all((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  if (const auto close = all.rfind(')'); close != std::string::npos) {
    std::istringstream in(all.substr(close + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && in >> field; ++i) {
      if (i == 14) utime = std::stol(field);
      if (i == 15) stime = std::stol(field);
    }
    const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
    j["cpu_user_seconds"] = static_cast<double>(utime) / tick;
    j["cpu_system_seconds"] = static_cast<double>(stime) / tick;
  }
  std::error_code ec;
  long fds = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++fds;
  }
  j["open_fds"] = fds;
  return j;
}

}  // namespace

std::string ProcessStatsJson() { return Stats().dump(); }

ProfilingServer::ProfilingServer() : srv_(std::make_unique<httplib::Server>()) {
  // Address reuse for a quick restart, but no port sharing: a second process
  // on the same port must fail to bind rather than answer some of the requests.
  srv_->set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  srv_->Get("/debug/pprof/", [](const httplib::Request&, httplib::Response& res) {
    const nlohmann::json stats = Stats();
    std::string body;
    for (auto it = stats.begin(); it != stats.end(); ++it) {
      body += it.key() + ": " + it.value().dump() + "\n";
    }
    res.set_content(body, "text/plain; charset=utf-8");
  });
  srv_->Get("/debug/pprof/vars", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(ProcessStatsJson(), "application/json");
  });
}

ProfilingServer::~ProfilingServer() {
  if (!thread_.joinable()) return;
  srv_->stop();
  thread_.join();
}

void ProfilingServer::Start(const std::string& address, const std::string& host, const std::string& port) {
  char* end = nullptr;
  const long p = std::strtol(port.c_str(), &end, 10);
  if (port.empty() || *end != '\0' || p < 0 || p > 65535) {
    logger::Errorf("pprof启动: 地址={}. '{}' is not a port (0 to 65535)", address, port);
    return;
  }
  // Bound here, on the owner's thread: the server's socket is then never
  // touched by two threads at once (a stop during the bind would be).
  // An empty host listens on every interface: the IPv6 wildcard (dual stack
  // on Linux), else the IPv4 one where IPv6 is off.
  const bool bound = host.empty() ? (srv_->bind_to_port("::", static_cast<int>(p)) ||
                                     srv_->bind_to_port("0.0.0.0", static_cast<int>(p)))
                                  : srv_->bind_to_port(host, static_cast<int>(p));
  if (!bound) {
    logger::Errorf("pprof启动: 地址={}. cannot bind TCP {}: {}", address, address, std::strerror(errno));
    return;
  }
  logger::Infof("pprof启动: 地址={}", address);
  thread_ = std::thread([this, address] {
    if (!srv_->listen_after_bind()) {
      logger::Errorf("pprof启动: 地址={}. serving stopped: {}", address, std::strerror(errno));
    }
    ended_.store(true);
  });
  // Serving before returning: a stop that came before the thread started to
  // listen would be missed, and the thread would never end.
  while (!srv_->is_running() && !ended_.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

}  // namespace sdk
