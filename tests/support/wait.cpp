/*
 * Polls conditions against a deadline on the real steady clock, even where the code under test
 * waits on a manual one, and probes a loopback port with one connection attempt.
 */
#include "support/wait.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "core/clock.h"

namespace testsupport {

bool Eventually(const std::function<bool()>& done, std::chrono::milliseconds bound) {
  const auto until = std::chrono::steady_clock::now() + bound;
  // The condition comes before the deadline, so `done` is called at least once, even with a bound
  // of zero.
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

bool PassWaitsUntil(core::ManualClock& clock, const std::function<bool()>& done, std::chrono::milliseconds bound) {
  uint64_t passed = 0;
  return Eventually(
      [&] {
        if (done()) return true;
        // `passed` keeps a wait from being advanced twice. If the count goes from 1 to 3 between
        // two polls, the clock moves once, by the latest wait's length.
        if (const uint64_t begun = clock.WaitsBegun(); begun > passed) {
          passed = begun;
          clock.Advance(clock.LatestWaitLength());
        }
        return false;
      },
      bound);
}

bool TcpListening(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

}  // namespace testsupport
