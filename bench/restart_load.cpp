// Start requests under a steady flow of datagrams. The tool runs the real
// UdpDriver in this process (points go to a recorder instead of a queue),
// sends numbered datagrams to its port at a fixed rate and, meanwhile, starts
// the driver again with the same configuration at a fixed interval. At the
// end it waits until every datagram sent has become a point (or 10 s have
// passed without progress) and prints what was sent, handled, lost and
// handled twice, the kernel's drops on the driver's sockets, how long each
// start request took, and the longest time from sending a datagram to its
// point (the datagrams that wait in the socket during a switch).
//
//   restart_load [rate-per-second] [interval-ms] [starts]
//
// Defaults: 1000 datagrams/s, a start every 2000 ms, 20 starts. The
// environment variable RESTART_LOAD_LOOPS=N gives the driver N receive loops
// (`server.loops`); RESTART_LOAD_SENDERS=M sends from M source ports in turn
// (default 4), so that several loops all get datagrams.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "logger/logger.h"
#include "sdk/driver/driver.h"
#include "sdk/metrics/metrics.h"
#include "service/udp_driver.h"

namespace {

using Clock = std::chrono::steady_clock;

int EnvInt(const char* name, int def) {
  const char* v = std::getenv(name);
  return v != nullptr && std::atoi(v) > 0 ? std::atoi(v) : def;
}

// Records, per sequence number, how often it became a point and when first.
class Recorder final : public sdk::App {
 public:
  explicit Recorder(size_t capacity) : count_(capacity + 1), at_(capacity + 1) {}
  std::string GetProjectId() const override { return "p1"; }
  [[noreturn]] void Start(std::shared_ptr<sdk::Driver>) override { std::abort(); }
  core::Status WritePoints(const core::Context&, const entity::Point& p) override {
    const auto seq = static_cast<size_t>(p.UnixTime);
    if (seq == 0 || seq >= count_.size()) return core::Status::Ok();
    if (count_[seq].fetch_add(1) == 0) at_[seq] = Clock::now();
    handled_.fetch_add(1);
    return core::Status::Ok();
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
  core::Status FindDevice(const core::Context&, const std::string&, const std::string&, nlohmann::json*) override {
    return core::Status::Ok();
  }
  void LogDebug(const std::string&, const std::string&, const nlohmann::json&) override {}
  void LogInfo(const std::string&, const std::string&, const nlohmann::json&) override {}
  void LogWarn(const std::string&, const std::string&, const nlohmann::json&) override {}
  void LogError(const std::string&, const std::string&, const nlohmann::json&) override {}

  uint64_t handled() const { return handled_.load(); }
  int count(size_t seq) const { return count_[seq].load(); }
  Clock::time_point at(size_t seq) const { return at_[seq]; }

 private:
  std::vector<std::atomic<int>> count_;
  std::vector<Clock::time_point> at_;  // written once, by the first point of its number
  std::atomic<uint64_t> handled_{0};
};

std::string Config() {
  nlohmann::json j = {{"device",
                       {{"settings",
                         {{"parseHandler",
                           "function handler(client, data) {"
                           "  return [{id: 'd1', time: data.readUInt32BE(0), values: {v: data.length}}]; }"}}}}},
                      {"tables",
                       {{{"id", "t1"},
                         {"device", {{"tags", {{{"id", "v"}}}}}},
                         {"devices", {{{"id", "dev-1"}, {"device", {{"settings", {{"customID", "d1"}}}}}}}}}}}};
  return j.dump();
}

int FreeUdpPort() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
  const int rate = argc > 1 ? std::atoi(argv[1]) : 1000;
  const int interval_ms = argc > 2 ? std::atoi(argv[2]) : 2000;
  const int starts = argc > 3 ? std::atoi(argv[3]) : 20;
  if (rate <= 0 || interval_ms <= 0 || starts < 0) {
    std::fprintf(stderr, "usage: restart_load [rate-per-second] [interval-ms] [starts]\n");
    return 2;
  }
  const int loops = EnvInt("RESTART_LOAD_LOOPS", 1);
  const int senders = EnvInt("RESTART_LOAD_SENDERS", 4);
  logger::SetLevel(logger::WarnLevel);

  // Room for every datagram of the run and a margin.
  const auto run_time = std::chrono::milliseconds(interval_ms) * (starts + 1);
  const size_t capacity = static_cast<size_t>(rate) * (run_time / std::chrono::milliseconds(1)) / 1000 + rate;
  Recorder app(capacity);
  std::vector<Clock::time_point> sent_at(capacity + 1);

  const int port = FreeUdpPort();
  service::ServerOptions options;
  options.loops = loops;
  auto driver = service::NewUDPDriver(port, options);
  const std::string config = Config();
  if (auto st = driver->Start(core::Context(), app, config); !st.ok()) {
    std::fprintf(stderr, "first start: %s\n", st.message().c_str());
    return 1;
  }

  std::vector<int> fds;
  for (int i = 0; i < senders; ++i) fds.push_back(::socket(AF_INET, SOCK_DGRAM, 0));
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(static_cast<uint16_t>(port));
  std::atomic<bool> stop{false};
  size_t sent = 0;
  std::thread sender([&] {
    const auto t0 = Clock::now();
    for (auto tick = t0; !stop; tick += std::chrono::milliseconds(1)) {
      std::this_thread::sleep_until(tick);
      const auto due = std::min(
          capacity, static_cast<size_t>((tick - t0) / std::chrono::milliseconds(1)) * static_cast<size_t>(rate) / 1000);
      for (; sent < due; ++sent) {
        const uint32_t seq = static_cast<uint32_t>(sent + 1);
        const uint8_t b[4] = {static_cast<uint8_t>(seq >> 24), static_cast<uint8_t>(seq >> 16),
                              static_cast<uint8_t>(seq >> 8), static_cast<uint8_t>(seq)};
        sent_at[seq] = Clock::now();
        ::sendto(fds[sent % fds.size()], b, sizeof b, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
      }
    }
  });

  std::vector<double> took;
  int failed = 0;
  for (int i = 0; i < starts; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(interval_ms));
    const auto t = Clock::now();
    if (!driver->Start(core::Context(), app, config).ok()) ++failed;
    took.push_back(Ms(Clock::now() - t));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(interval_ms));
  stop = true;
  sender.join();

  // Wait for the last points: until all are there or nothing moves for 10 s.
  uint64_t last = app.handled();
  auto moved = Clock::now();
  while (app.handled() < sent && Clock::now() - moved < std::chrono::seconds(10)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (app.handled() != last) {
      last = app.handled();
      moved = Clock::now();
    }
  }
  const uint64_t drops = metrics::Metrics::Get().Drops();
  (void)driver->Stop(core::Context(), app);
  for (int fd : fds) ::close(fd);

  size_t lost = 0, twice = 0;
  double worst = 0;
  for (size_t seq = 1; seq <= sent; ++seq) {
    const int c = app.count(seq);
    if (c == 0) {
      ++lost;
      continue;
    }
    twice += c > 1;
    worst = std::max(worst, Ms(app.at(seq) - sent_at[seq]));
  }
  std::sort(took.begin(), took.end());
  std::printf("loops %d, senders %d, %d datagrams/s, a start every %d ms, %d starts (%d failed)\n", loops, senders,
              rate, interval_ms, starts, failed);
  std::printf("sent %zu, handled %llu, lost %zu, handled twice %zu, socket drops %llu\n", sent,
              static_cast<unsigned long long>(app.handled()), lost, twice, static_cast<unsigned long long>(drops));
  if (!took.empty()) {
    std::printf("start request: min %.1f ms, median %.1f ms, max %.1f ms\n", took.front(), took[took.size() / 2],
                took.back());
  }
  std::printf("longest send-to-point time %.1f ms\n", worst);
  return lost == 0 && twice == 0 && failed == 0 ? 0 : 1;
}
