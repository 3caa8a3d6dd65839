/*
 * Forwards TCP connections from a loopback port to a target port, and can cut them on demand. One
 * thread in Run() owns the connection pairs and polls them together with the listener and a wake
 * pipe. Other threads only set atomics and write to the pipe, so the pairs need no lock.
 */
#include "support/relay.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <utility>
#include <vector>

namespace testsupport {
namespace {

int Connect(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Writes all of `n` bytes; false when the peer is gone.
bool WriteAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error; SIGPIPE would end the whole test
    // process. A send may take only part: of 65536 bytes, 50000 sent leaves 15536 for the next
    // round.
    const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

}  // namespace

TcpRelay::TcpRelay(int targetPort) : target_(targetPort) {
  if (::pipe2(wake_, O_CLOEXEC) != 0) return;
  listen_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (listen_ < 0 || ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listen_, 64) != 0 ||
      ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    return;
  }
  port_ = ntohs(a.sin_port);
  // Starts only once the socket listens. After an earlier return there is no thread, which the
  // destructor allows for.
  thread_ = std::thread([this] { Run(); });
}

TcpRelay::~TcpRelay() {
  // The flag must be set before the wake-up, and the thread joined before its descriptors are
  // closed.
  stop_.store(true);
  if (wake_[1] >= 0) (void)!::write(wake_[1], "x", 1);
  if (thread_.joinable()) thread_.join();
  for (int fd : {listen_, wake_[0], wake_[1]}) {
    if (fd >= 0) ::close(fd);
  }
}

void TcpRelay::Cut() {
  // Set before the counter, so that once Run() has closed the old pairs, new clients are turned
  // away until Restore().
  cut_.store(true);
  cuts_.fetch_add(1);
  (void)!::write(wake_[1], "x", 1);
}

void TcpRelay::Restore() { cut_.store(false); }

void TcpRelay::Run() {
  std::vector<std::pair<int, int>> pairs;  // client side, server side
  const auto closePair = [](std::pair<int, int>& p) {
    ::close(p.first);
    ::close(p.second);
    p = {-1, -1};
  };
  int cutsSeen = 0;
  char buf[65536];
  while (!stop_.load()) {
    // A counter rather than cut_ itself: a Cut() followed at once by Restore() still closes the
    // existing connections.
    if (const int cuts = cuts_.load(); cuts != cutsSeen) {
      cutsSeen = cuts;
      for (auto& p : pairs) closePair(p);
      pairs.clear();
    }
    // Slots 0 and 1 are the wake pipe and the listener; pair i has slots 2+2i and 3+2i, so pair 1
    // has 4 and 5.
    std::vector<pollfd> fds = {{wake_[0], POLLIN, 0}, {listen_, POLLIN, 0}};
    for (const auto& [c, s] : pairs) {
      fds.push_back({c, POLLIN, 0});
      fds.push_back({s, POLLIN, 0});
    }
    if (::poll(fds.data(), fds.size(), 1000) <= 0) continue;
    if (fds[0].revents != 0) (void)!::read(wake_[0], buf, sizeof buf);
    if (fds[1].revents != 0) {
      const int c = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c >= 0) {
        // During a cut the client is accepted and closed at once. The target is read per
        // connection, so a change affects only new ones.
        const int s = cut_.load() ? -1 : Connect(target_.load());
        if (s < 0) {
          ::close(c);
        } else {
          pairs.emplace_back(c, s);
          accepted_.fetch_add(1);
        }
      }
    }
    // A pair accepted in this pass has no poll slots yet. With two pairs polled there are 6 slots,
    // and i = 2 would need slot 7, so the loop stops.
    for (size_t i = 0; i < pairs.size() && 2 + 2 * i + 1 < fds.size(); ++i) {
      auto& p = pairs[i];
      for (int side = 0; side < 2 && p.first >= 0; ++side) {
        if (fds[2 + 2 * i + side].revents == 0) continue;
        const int from = side == 0 ? p.first : p.second;
        const int to = side == 0 ? p.second : p.first;
        const ssize_t n = ::recv(from, buf, sizeof buf, 0);
        // End of stream or an error on one side closes both; the p.first check then skips the
        // other side.
        if (n <= 0 || !WriteAll(to, buf, static_cast<size_t>(n))) closePair(p);
      }
    }
    // Erased only after the loop, because removing a pair earlier would shift the others away from
    // their poll slots.
    std::erase_if(pairs, [](const std::pair<int, int>& p) { return p.first < 0; });
  }
  for (auto& p : pairs) closePair(p);
}

}  // namespace testsupport
