// Command round trips and timer jitter through the real process: the
// driver-manager emulator (in this process) starts the udp-driver binary's
// driver, sends run requests, and a device socket here receives the
// datagrams.
//
//   command_load <udp-driver binary> <mqtt-port> <mqtt-password> [commands]
//
// Prints p50/p99/max of (run request sent -> datagram at the device) over the
// commands, then the intervals of a 100 ms timer over 100 runs.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "dm_emulator/emulator.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Leaves the port at zero in the bind so the kernel picks a free loopback port, then reads the
// choice back with getsockname and stores it in host byte order. The caller owns the returned
// descriptor and closes it.
int BoundSocket(int* port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  return fd;
}

// Waits up to the timeout for one datagram and takes it off the queue. The contents are dropped,
// since only the arrival matters to the timings. A timeout or a poll error gives false.
bool Receive(int fd, std::chrono::milliseconds timeout) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
  char buf[2048];
  return ::recv(fd, buf, sizeof buf, 0) >= 0;
}

// Takes the samples by value because it sorts them, which leaves the caller's vector in arrival
// order. An empty set gives 0.
double Pct(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  // With 1000 samples, p 0.99 picks index 990; p 1.0 would give index 1000, so the clamp brings it
  // to 999, the maximum. p 0.0 gives the minimum.
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

// Builds the start request's configuration: one table t1 with one device d1, whose host and port
// point at this process's device socket. The timer is added only for the jitter phase, so its
// datagrams can't be mistaken for command datagrams.
std::string Instance(int devicePort, bool timer) {
  nlohmann::json settings = {{"customID", "M1"}, {"host", "127.0.0.1"}, {"port", devicePort}};
  if (timer) {
    settings["timers"] = {{{"enabled", true},
                           {"name", "poll"},
                           {"cron", "100ms"},
                           {"script", "function handler(c) { c.send(Buffer.from([0x50])); }"}}};
  }
  // A typical command script: a header, then offset/value pairs of the ops.
  const char* command = R"(
function handler(client, serialNo, table, deviceId, deviceIp, devicePort, command) {
  const ops = command.ops || [];
  const frame = Buffer.alloc(2 + ops.length * 4);
  frame[0] = 0xA5;
  frame[1] = ops.length;
  ops.forEach((op, i) => {
    frame.writeUInt16BE(op.offset, 2 + i * 4);
    frame.writeInt16BE(Number(op.Value), 4 + i * 4);
  });
  return frame;
})";
  // The explicit array calls keep the one-element lists as JSON arrays, however the nested braces
  // would be read.
  nlohmann::json j = {
      {"device", {{"settings", {{"parseHandler", "function handler() { return []; }"}, {"commandHandler", command}}}}},
      {"tables", nlohmann::json::array(
                     {{{"id", "t1"},
                       {"devices", nlohmann::json::array({{{"id", "d1"}, {"device", {{"settings", settings}}}}})}}})}};
  return j.dump();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: %s <udp-driver> <mqtt-port> <mqtt-password> [commands]\n", argv[0]);
    return 2;
  }
  const int commands = argc > 4 ? std::atoi(argv[4]) : 1000;
  auto emu = dm::Emulator::Start("127.0.0.1:0");
  if (!emu.ok()) return 1;
  // Borrows a port number: the socket is closed at once so that the driver can bind that port
  // itself.
  int udpPort = 0;
  ::close(BoundSocket(&udpPort));
  const std::string dir = "/tmp/command_load." + std::to_string(::getpid());
  ::mkdir(dir.c_str(), 0700);
  // The temporary stream is destroyed at the end of this statement, so the file is written and
  // closed before the driver is started.
  std::ofstream(dir + "/config.yaml") << "serviceId: bench\nproject: p1\ndriver: {id: d1, name: n1}\n"
                                      << "server: {port: " << udpPort << "}\nlog: {level: 3}\n"
                                      << "mq:\n  mqtt: {host: 127.0.0.1, port: " << argv[2]
                                      << ", username: admin, password: \"" << argv[3] << "\"}\n"
                                      << "driverGrpc: {host: 127.0.0.1, port: " << (*emu)->port()
                                      << ", waitTime: 200ms}\n";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execl(argv[1], argv[1], "--config", dir.c_str(), static_cast<char*>(nullptr));
    // Reached only if exec fails. _Exit skips the exit handlers and the stdio buffers that the
    // child inherited from this process.
    std::_Exit(127);
  }
  int status = 1;
  if (!(*emu)->WaitStreams(7, 20s)) {
    std::fprintf(stderr, "driver did not connect\n");
  } else {
    int devicePort = 0;
    // Stays open through both phases, so the second start request can name the same device port.
    const int dev = BoundSocket(&devicePort);
    auto start = (*emu)->StartDriver(Instance(devicePort, false));
    if (!start.ok() || !(*emu)->WaitReply(*start, 10s)) return 1;

    std::vector<double> toDevice, toReply;
    // Two ops, for which the command script allocates a frame of 2 + 2 * 4 = 10 bytes.
    const std::string cmd = R"({"id":"c1","name":"set","ops":[{"offset":1,"value":230},{"offset":2,"value":-5}]})";
    // One command is in flight at a time, so the figures are latencies without queueing behind
    // earlier commands.
    for (int i = 0; i < commands; ++i) {
      const auto t0 = Clock::now();
      auto id = (*emu)->Run("t1", "d1", "s" + std::to_string(i), cmd);
      // A failed request or 5 s of silence ends the loop; the percentiles then cover the commands
      // completed so far.
      if (!id.ok() || !Receive(dev, 5000ms)) {
        std::fprintf(stderr, "command %d lost\n", i);
        break;
      }
      const auto t1 = Clock::now();
      (*emu)->WaitReply(*id, 5000ms);
      // Taken after the datagram wait as well, so a reply time is never below the device time of
      // the same command, even if the reply came first.
      const auto t2 = Clock::now();
      toDevice.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
      toReply.push_back(std::chrono::duration<double, std::micro>(t2 - t0).count());
    }
    std::printf("commands: %zu\n", toDevice.size());
    std::printf("run request -> datagram at device: p50 %.0f us, p99 %.0f us, max %.0f us\n", Pct(toDevice, 0.5),
                Pct(toDevice, 0.99), Pct(toDevice, 1.0));
    std::printf("run request -> reply at manager:   p50 %.0f us, p99 %.0f us, max %.0f us\n", Pct(toReply, 0.5),
                Pct(toReply, 0.99), Pct(toReply, 1.0));

    // Timer jitter: a 100 ms millisecond timer, 100 runs.
    start = (*emu)->StartDriver(Instance(devicePort, true));
    if (!start.ok() || !(*emu)->WaitReply(*start, 10s)) return 1;
    std::vector<double> intervals;
    auto last = Clock::now();
    bool first = true;
    // Needs 101 datagrams for 100 intervals, and gives up early after 2 s without one.
    while (intervals.size() < 100 && Receive(dev, 2000ms)) {
      const auto now = Clock::now();
      // The first datagram only sets the reference point; an interval measured from before it
      // would include the wait for the timer's first run.
      if (!first) intervals.push_back(std::chrono::duration<double, std::milli>(now - last).count());
      first = false;
      last = now;
    }
    std::vector<double> dev_ms;
    // Distance from the nominal period in either direction: 98.5 ms and 101.5 ms both count as 1.5
    // ms.
    for (double v : intervals) dev_ms.push_back(std::abs(v - 100.0));
    std::printf(
        "timer 100 ms, %zu intervals: p50 %.2f ms, min %.2f ms, max %.2f ms; |deviation| p50 %.2f ms, p99 %.2f ms\n",
        intervals.size(), Pct(intervals, 0.5), Pct(intervals, 0.0), Pct(intervals, 1.0), Pct(dev_ms, 0.5),
        Pct(dev_ms, 0.99));
    ::close(dev);
    status = 0;
  }
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  // The file goes before the directory, because rmdir removes only an empty one. The driver has
  // been waited for by then.
  std::remove((dir + "/config.yaml").c_str());
  ::rmdir(dir.c_str());
  return status;
}
