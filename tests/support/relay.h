// A TCP relay on a free loopback port to a loopback server: a test that
// points a client at the relay can take the server away from the client
// (every relayed connection cut, new ones closed as soon as they are
// accepted) and give it back, without touching the server itself.
//
// Thread-safety: port, Cut, Restore, Retarget and Accepted from any thread; the relay
// moves the bytes on a thread of its own, ended by the destructor.
#pragma once

#include <atomic>
#include <mutex>
#include <thread>

namespace testsupport {

class TcpRelay {
 public:
  explicit TcpRelay(int targetPort);
  ~TcpRelay();
  TcpRelay(const TcpRelay&) = delete;
  TcpRelay& operator=(const TcpRelay&) = delete;

  // The relay's own port (0 when it could not listen).
  int port() const { return port_; }
  // Closes every relayed connection; until Restore, a new connection is
  // closed as soon as it is accepted.
  void Cut();
  // Relays new connections again.
  void Restore();
  // Relays new connections to another loopback port from now on.
  void Retarget(int targetPort) { target_.store(targetPort); }
  // Connections relayed (not closed at once) so far.
  int Accepted() const { return accepted_.load(); }

 private:
  void Run();

  std::atomic<int> target_;
  int listen_ = -1;
  int port_ = 0;
  int wake_[2] = {-1, -1};  // a byte on wake_[1] makes the thread look at the flags
  std::atomic<bool> cut_{false};
  std::atomic<int> cuts_{0};  // Cut calls so far
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

}  // namespace testsupport
