// The UDP server of one driver run: the listening port, the receive loops
// (one by default; more share the port through SO_REUSEPORT, each with its
// own socket, engine runtime and pool of parse engines), every datagram
// through the parse pipeline and its points to WritePoints.
//
// A server that follows another on the same port takes over its sockets
// (TakeOver) instead of closing and binding the port again, so a restart
// loses no datagram: each loop of the previous server ends between two
// datagrams (the one it is handling finishes with the previous
// configuration), and the new loop on the same socket handles first what
// the previous one had taken from the socket but not begun, then whatever
// is queued in the socket, with the new configuration.
//
// Thread-safety: start, TakeOver and stop are called by the driver (any
// thread, one at a time, under the driver's lock); each receive loop is the
// only user of its parser, pool and runtime. stop marks the server stopping,
// interrupts a parse script that is running, closes the sockets, waits for
// the loops to end and frees the port, so it returns in bounded time
// whatever a script does.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "core/context.h"
#include "sdk/driver/config.h"
#include "sdk/driver/driver.h"
#include "service/net/log_limit.h"
#include "service/net/udp_socket.h"
#include "service/receive/device_mgr.h"
#include "service/receive/parse.h"

namespace context {
class ManagedContext;
}  // namespace context
namespace scriptenv {
class Runtime;
struct Program;
}  // namespace scriptenv

namespace service {

struct ServerOptions {
  // Bytes asked for each socket's receive buffer (room for bursts while a
  // loop is busy); 0 keeps the system's default.
  int64_t read_buffer = 4 << 20;
  // Receive loops on the port.
  int loops = 1;
  // Longest run of the parse script for one datagram (the result's
  // conversion included); a run that takes longer is stopped and its
  // datagram dropped with the script-failure warning. 0: no limit.
  std::chrono::milliseconds parse_timeout{1000};
  // While datagrams come closer together than this, a loop that has handled
  // what it read pauses for the rest of this time before reading again, so
  // that it wakes once for the datagrams of the pause instead of once for
  // each (each wake-up costs more than a datagram's parsing on a busy
  // machine). A datagram then waits in the socket up to this long. 0: every
  // datagram is read as soon as it arrives.
  std::chrono::microseconds batch_wait{0};
};

// The options from the configuration keys `server.readBuffer` (bytes),
// `server.loops`, `server.parseTimeout` (a duration such as 500ms) and
// `server.batchWait` (a duration up to 100ms); a value out of range or
// unreadable fails with "配置 <key> 无效: <value>".
core::Result<ServerOptions> ReadServerOptions(const sdk::Loader& cfg);

class Server {
 public:
  Server(int64_t port, std::chrono::milliseconds writeTimeout, sdk::App& app, context::ManagedContext* managedCtx,
         std::shared_ptr<const DeviceMgr> devices, std::shared_ptr<const scriptenv::Program> parse_program,
         std::string group, ServerOptions options = {});
  ~Server();  // stops

  // Binds the port and starts the receive loops.
  core::Status start(const core::Context& ctx);
  // True when this server can take over the sockets of `previous`: it is
  // running, on the same port, with as many receive loops.
  bool CanTakeOver(const Server& previous) const;
  // Starts this server on the sockets of `previous` (CanTakeOver holds).
  // The new loops make their first parse engine while the previous loops
  // still serve; then each previous loop ends between two datagrams (a
  // script still running after the parse time limit, or after 2 s without
  // one, is stopped as stop would), `at_switch` runs while no loop of either
  // server handles a datagram, and the new loops go on from where the
  // previous ones stopped. `previous` is left stopped, without sockets.
  core::Status TakeOver(const core::Context& ctx, Server& previous, const std::function<void()>& at_switch);
  void stop();

 private:
  enum State : int32_t { kStopped = 0, kRunning = 1, kHandingOver = 2 };
  // A datagram taken from a socket by one loop and left to the next.
  struct Datagram {
    UdpAddress from;
    std::vector<uint8_t> bytes;
  };
  struct Loop {
    // Set before the loop may read (for a taken-over socket, once the
    // previous loop on it has ended).
    std::shared_ptr<UdpSocket> conn;
    std::shared_ptr<scriptenv::Runtime> rt;
    std::thread thread;
    int drops = 0;  // the socket's entry in the kernel-drop total
    // What the previous loop on this socket took but did not handle; handled
    // first. Written before the loop may read.
    std::vector<Datagram> inherited;
    // What this loop took but did not handle when a handover ended it.
    // Written by the loop before it ends.
    std::vector<Datagram> left;
    std::promise<void> warm;   // the loop has made its first engine (or tried)
    std::promise<void> ended;  // the loop has ended
  };
  // Makes the loops, without sockets.
  std::vector<std::unique_ptr<Loop>> MakeLoops() const;
  // Starts the threads of loops_; they read once go_ is set.
  void RunLoops();
  void LogStarted(const core::Context& ctx) const;
  // Ends the loops between two datagrams, keeping their sockets open; the
  // loops (ended, joined) with what they left.
  std::vector<std::unique_ptr<Loop>> HandOver();
  void accept(Loop& loop);
  // One datagram through the pipeline and its points to WritePoints.
  void handle(const logger::Logger& log, LogLimiter& limiter, Parser& parser, const UdpAddress& from,
              std::span<const uint8_t> data);

  const int64_t port_;
  const std::chrono::milliseconds writeTimeout_;
  sdk::App& app_;
  context::ManagedContext* managedCtx_;
  std::shared_ptr<const DeviceMgr> devices_;
  std::shared_ptr<const scriptenv::Program> program_;
  const std::string group_;
  const ServerOptions options_;
  std::atomic<int32_t> state_{kStopped};
  // Lets the loops read: set once their sockets (and what the previous loops
  // left) are in place, or when the server stops.
  std::atomic<bool> go_{false};
  // Ends the loops' pauses (batch_wait) at stop and at a handover.
  core::Stoppable pauses_;
  std::vector<std::unique_ptr<Loop>> loops_;
};

}  // namespace service
