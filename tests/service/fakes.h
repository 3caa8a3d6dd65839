// Test doubles shared by the driver tests: an App that records what the
// driver hands it, and a device-side UDP socket on loopback.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "sdk/driver/driver.h"

namespace service::testing_fakes {

// Collects the points the driver writes.
class FakeApp final : public sdk::App {
 public:
  std::string GetProjectId() const override { return "p1"; }
  // Aborts the test process if called, since a function marked noreturn may not come back to its
  // caller.
  [[noreturn]] void Start(std::shared_ptr<sdk::Driver>) override { std::abort(); }
  // The point is stored and waiters are woken before the outcome is chosen, so points also holds
  // those that were refused or threw. An ID set in both throw_device and fail_device throws,
  // because that test comes first.
  core::Status WritePoints(const core::Context&, const entity::Point& p) override {
    std::lock_guard lk(mu);
    points.push_back(p);
    cv.notify_all();
    if (throw_device == p.ID) throw std::bad_alloc();
    return fail_device == p.ID ? core::Error("queue down") : core::Status::Ok();
  }
  core::Status WriteWarning(const core::Context&, const entity::Warn&) override { return core::Status::Ok(); }
  core::Status WriteWarningRecovery(const core::Context&, const std::string&, const std::string&,
                                    const entity::WarnRecovery&) override {
    return core::Status::Ok();
  }
  core::Status WriteEvent(const core::Context&, const sdk::Event&) override { return core::Status::Ok(); }
  core::Status RunLog(const core::Context&, const sdk::Log&) override { return core::Status::Ok(); }
  core::Status UpdateTableData(const core::Context&, const std::string&, const std::string&,
                               const nlohmann::json&) override {
    return core::Status::Ok();
  }
  // Reports success without writing to the output pointer, so the caller keeps whatever it had put
  // there.
  core::Status FindDevice(const core::Context&, const std::string&, const std::string&, nlohmann::json*) override {
    return core::Status::Ok();
  }
  void LogDebug(const std::string& t, const std::string& id, const nlohmann::json& m) override {
    Log("debug", t, id, m);
  }
  void LogInfo(const std::string& t, const std::string& id, const nlohmann::json& m) override { Log("info", t, id, m); }
  void LogWarn(const std::string& t, const std::string& id, const nlohmann::json& m) override { Log("warn", t, id, m); }
  void LogError(const std::string& t, const std::string& id, const nlohmann::json& m) override {
    Log("error", t, id, m);
  }
  // A JSON string is stored as its bare text, anything else as its dump: "x" is kept as x without
  // quotes, {"a":1} as {"a":1}. It does not signal cv, so WaitFor cannot be used to wait for a log
  // line.
  void Log(const std::string& level, const std::string& t, const std::string& id, const nlohmann::json& m) {
    std::lock_guard lk(mu);
    logs.push_back({level, t, id, m.is_string() ? m.get<std::string>() : m.dump()});
  }
  struct LogCall {
    std::string level, table, id, message;
  };
  std::vector<LogCall> logs;
  // Bounded generously: a sanitizer build on a busy machine handles a flood
  // of failing scripts slowly, but a lost point still fails the wait.
  bool WaitFor(size_t n) {
    std::unique_lock lk(mu);
    // Counts all points since construction, not new ones: after two points, WaitFor(3) needs one
    // more. On timeout the result is the condition's last value, so false means too few arrived.
    return cv.wait_for(lk, std::chrono::seconds(60), [&] { return points.size() >= n; });
  }
  // Guards points and logs, which driver threads may append to; hold it when reading them while
  // the driver is still running.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<entity::Point> points;
  std::string fail_device;
  std::string throw_device;  // WritePoints for it runs out of memory
};
// A device-side socket on loopback.
class Device {
 public:
  // The port stays 0 in the zeroed address, so the system picks a free one at bind and tests do
  // not collide on a fixed number.
  Device() : fd_(::socket(AF_INET, SOCK_DGRAM, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  ~Device() { ::close(fd_); }
  int port() const {
    // Asks the socket for the port chosen at bind, converted from network byte order.
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
  }
  // Sends from the same socket that Receive reads, so the receiver sees port() as the source and
  // its replies come back here.
  void SendTo(int port, const std::vector<uint8_t>& data) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(static_cast<uint16_t>(port));
    ::sendto(fd_, data.data(), data.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
  // The next datagram and the port it came from; empty (port 0) after the timeout.
  std::pair<std::vector<uint8_t>, int> Receive(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    pollfd p{fd_, POLLIN, 0};
    // Timeout (0) and poll error (negative) look the same to the caller. An empty datagram also
    // gives no bytes, but with the sender's port instead of 0.
    if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return {{}, 0};
    // Larger than the biggest UDP payload over IPv4, 65507 bytes, so no datagram is cut short.
    std::vector<uint8_t> buf(70000);
    sockaddr_in from{};
    socklen_t len = sizeof from;
    const ssize_t n = ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
    buf.resize(n < 0 ? 0 : static_cast<size_t>(n));
    return {buf, ntohs(from.sin_port)};
  }

 private:
  int fd_;
};

}  // namespace service::testing_fakes
