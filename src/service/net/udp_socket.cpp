/*
 * Opens and runs UDP sockets: a shared listening socket that receives and answers, and connected
 * ones that send to one peer. Listen tries an IPv6 socket that also takes IPv4 and falls back to
 * plain IPv4. The receive calls copy the descriptor under mu_ and block without the lock, so
 * SendTo and Close can run meanwhile. Shutdown has two steps in a fixed order: Close sets closed_
 * and wakes the reader, then Release closes the descriptor once the reader has ended. ResolveUdp
 * makes addresses in the form that Dial and SendTo take.
 */
#include "service/net/udp_socket.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/sock_diag.h>
#include <netdb.h>
#include <poll.h>
#include <string.h>
#include <sys/time.h>
#include <unistd.h>
#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>

#include <fmt/format.h>

namespace service {

// An address of another family, such as a default-constructed one, leaves buf zeroed and gives an
// empty string.
std::string UdpAddress::Ip() const {
  char buf[INET6_ADDRSTRLEN] = {0};
  if (sa.ss_family == AF_INET) {
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&sa)->sin_addr, buf, sizeof buf);
  } else if (sa.ss_family == AF_INET6) {
    const auto* a6 = reinterpret_cast<const sockaddr_in6*>(&sa);
    if (IN6_IS_ADDR_V4MAPPED(&a6->sin6_addr)) {  // an IPv4 sender on the dual-stack socket
      // A mapped address carries the IPv4 address in its last four bytes, 12 to 15, so the sender
      // prints as it would on an IPv4 socket.
      inet_ntop(AF_INET, &a6->sin6_addr.s6_addr[12], buf, sizeof buf);
    } else {
      inet_ntop(AF_INET6, &a6->sin6_addr, buf, sizeof buf);
    }
  }
  return buf;
}

int UdpAddress::Port() const {
  if (sa.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in*>(&sa)->sin_port);
  if (sa.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6*>(&sa)->sin6_port);
  return 0;
}

std::string UdpAddress::ToString() const {
  if (len == 0) return "<nil>";
  const std::string ip = Ip();
  // A colon can come only from an IPv6 text; mapped senders have been turned into dotted form by
  // Ip and get no brackets.
  if (ip.find(':') != std::string::npos) return fmt::format("[{}]:{}", ip, Port());
  return fmt::format("{}:{}", ip, Port());
}

namespace {

// Options that must be set before bind.
void Prepare(int fd, const ListenOptions& options) {
  if (options.reuse_port) {
    int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
  }
  // The request is held to INT32_MAX / 2 (1073741823) so that the kernel's doubling still fits in
  // an int.
  if (options.read_buffer > 0) {
    // The kernel doubles what it is asked for (its own bookkeeping) and
    // caps SO_RCVBUF at net.core.rmem_max; SO_RCVBUFFORCE (root or
    // CAP_NET_ADMIN) is not capped.
    const int want = static_cast<int>(std::min<int64_t>(options.read_buffer, INT32_MAX / 2));
    // Without the privilege the forced option fails and the plain one is tried. Neither outcome is
    // reported; ReadBuffer tells what was granted.
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &want, sizeof want) != 0) {
      ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &want, sizeof want);
    }
  }
  if (options.read_wait.count() > 0) {
    // The wait is split into seconds and microseconds: 1500 ms gives 1 s and 500 * 1000 = 500000
    // us.
    const auto ms = options.read_wait.count();
    timeval tv{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>(ms % 1000 * 1000)};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
}

}  // namespace

int64_t UdpSocket::ReadBuffer() const {
  core::MutexLock lk(mu_);
  int size = 0;
  socklen_t len = sizeof size;
  if (!fd_ || ::getsockopt(fd_.get(), SOL_SOCKET, SO_RCVBUF, &size, &len) != 0) return 0;
  return size;
}

// Port 0 passes the range check, and bind then lets the system pick a free port.
core::Result<std::shared_ptr<UdpSocket>> UdpSocket::Listen(int64_t port, const ListenOptions& options) {
  const std::string address = fmt::format(":{}", port);
  if (port < 0 || port > 65535) {
    return core::Errorf("无效的监听地址 '{}', port {} is out of range (0 to 65535)", address, port);
  }
  core::UniqueFd fd(::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  bool v6 = static_cast<bool>(fd);
  if (v6) {
    int off = 0;
    ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    Prepare(fd.get(), options);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_any;
    a.sin6_port = htons(static_cast<uint16_t>(port));
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      // Saved before Reset, since closing the descriptor may change errno.
      const int err = errno;
      fd.Reset();
      // These two errors mean the host has no usable IPv6, so IPv4 is tried. Others, such as a
      // port already in use, are returned at once; falling back on them would hide the real
      // reason.
      if (err != EAFNOSUPPORT && err != EADDRNOTAVAIL) {
        return core::Errorf("监听 '{}' 失败, cannot bind UDP port {}: {}", address, port, ::strerror(err));
      }
      v6 = false;
    }
  }
  if (!v6) {  // no IPv6 on this host: IPv4 only
    fd.Reset(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (fd) Prepare(fd.get(), options);
    // A failed socket call shares this branch, so the bind text also covers a socket that could
    // not be opened.
    if (!fd || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      const int err = errno;
      return core::Errorf("监听 '{}' 失败, cannot bind UDP port {}: {}", address, port, ::strerror(err));
    }
  }
  // The constructor is private, which std::make_shared could not reach.
  return std::shared_ptr<UdpSocket>(new UdpSocket(std::move(fd)));
}

UdpSocket::~UdpSocket() { Release(); }

// closed_ is set along with closing the descriptor, so calls that come later return kSocketClosed
// and do not touch a number the system may have given to another file.
void UdpSocket::Release() {
  core::MutexLock lk(mu_);
  closed_ = true;
  fd_.Reset();
}

// A result of 0 is a real empty datagram: a wake by Close also makes recvfrom return 0, and the
// second look at closed_ tells the two apart.
core::Result<size_t> UdpSocket::Receive(std::span<uint8_t> buf, UdpAddress* from) {
  for (;;) {
    int fd = -1;  // stays open until Release, which comes after the last receive
    {
      core::MutexLock lk(mu_);
      if (closed_) return core::Error(kSocketClosed);
      fd = fd_.get();
    }
    // recvfrom reads this as the room available and overwrites it with the address length, so it
    // is set again on each pass.
    from->len = sizeof from->sa;
    const ssize_t n = ::recvfrom(fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from->sa), &from->len);
    if (n >= 0) {
      {
        core::MutexLock lk(mu_);
        if (closed_) {  // woken by Close (shutdown makes recv return 0)
          from->len = 0;
          return core::Error(kSocketClosed);
        }
      }
      return static_cast<size_t>(n);
    }
    if (errno == EINTR) continue;
    // A length of 0 marks the address as empty, so a failed call does not leave one that looks
    // valid.
    from->len = 0;
    return core::Errorf("receiving from the UDP socket failed: {}", ::strerror(errno));
  }
}

// Takes at most 64 datagrams a call however many slots are given, which keeps the two header
// arrays at a fixed size on the stack.
core::Result<size_t> UdpSocket::ReceiveBatch(std::span<Slot> slots) {
  constexpr size_t kMax = 64;
  const size_t count = std::min(slots.size(), kMax);
  mmsghdr msgs[kMax];
  iovec iov[kMax];
  for (;;) {
    int fd = -1;  // stays open until Release, which comes after the last receive
    {
      core::MutexLock lk(mu_);
      if (closed_) return core::Error(kSocketClosed);
      fd = fd_.get();
    }
    // Built anew on each pass because recvmmsg writes lengths and flags back into the headers.
    for (size_t i = 0; i < count; ++i) {
      iov[i] = iovec{slots[i].buf.data(), slots[i].buf.size()};
      msgs[i] = mmsghdr{};
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
      msgs[i].msg_hdr.msg_name = &slots[i].from.sa;
      msgs[i].msg_hdr.msg_namelen = sizeof slots[i].from.sa;
    }
    // MSG_WAITFORONE blocks for the first datagram and then takes only what is already queued, so
    // a lone datagram is not held back until the batch fills.
    const int n = ::recvmmsg(fd, msgs, static_cast<unsigned>(count), MSG_WAITFORONE, nullptr);
    if (n > 0) {
      {
        core::MutexLock lk(mu_);
        if (closed_) return core::Error(kSocketClosed);  // woken by Close
      }
      // Slots from n on were not filled by this call, and their from.len and size keep old values;
      // the caller must stop at the returned count.
      for (int i = 0; i < n; ++i) {
        slots[i].from.len = msgs[i].msg_hdr.msg_namelen;
        slots[i].size = msgs[i].msg_len;
      }
      return static_cast<size_t>(n);
    }
    // Copied before the mutex is taken, because errno may be changed by calls made in between.
    const int err = errno;
    if (n < 0 && err == EINTR) continue;
    {
      core::MutexLock lk(mu_);
      if (closed_) return core::Error(kSocketClosed);
    }
    if (n == 0) continue;
    if (err == EAGAIN || err == EWOULDBLOCK) return size_t{0};  // the read wait passed
    return core::Errorf("receiving from the UDP socket failed: {}", ::strerror(err));
  }
}

// mu_ is held through the wait and the send, so the descriptor cannot be closed in the middle. In
// return, Close and the other locked calls can wait as long as the timeout.
core::Status UdpSocket::SendTo(std::span<const uint8_t> data, const UdpAddress& to, std::chrono::milliseconds timeout) {
  core::MutexLock lk(mu_);
  if (closed_) return core::Error(kSocketClosed);
  pollfd p{fd_.get(), POLLOUT, 0};
  // poll takes a negative timeout as no limit, so negative values become 0, which checks once
  // without waiting.
  const int ready = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(0, timeout.count())));
  if (ready == 0) return core::Error("the socket accepted nothing before the send deadline");
  if (ready < 0) return core::Errorf("waiting to send to {} failed: {}", to.ToString(), ::strerror(errno));
  // MSG_DONTWAIT keeps the deadline: if the room poll saw is gone, the call fails instead of
  // blocking.
  const ssize_t n =
      ::sendto(fd_.get(), data.data(), data.size(), MSG_DONTWAIT, reinterpret_cast<const sockaddr*>(&to.sa), to.len);
  if (n < 0) return core::Errorf("sending to {} failed: {}", to.ToString(), ::strerror(errno));
  return core::Status::Ok();
}

// Leaves the descriptor open, since the reader may still be using its copy of the number. closed_
// is set first, so the woken reader finds it true.
void UdpSocket::Close() {
  core::MutexLock lk(mu_);
  if (closed_) return;
  closed_ = true;
  ::shutdown(fd_.get(), SHUT_RDWR);  // wakes a blocked recvfrom
}

uint64_t UdpSocket::drops() const {
  core::MutexLock lk(mu_);
  if (!fd_) return 0;
  uint32_t info[SK_MEMINFO_VARS] = {};
  socklen_t len = sizeof info;
  // The kernel sets len to the bytes it filled in; a reply too short to reach the drop counter
  // counts as no information.
  if (::getsockopt(fd_.get(), SOL_SOCKET, SO_MEMINFO, info, &len) != 0 || len <= SK_MEMINFO_DROPS * sizeof(uint32_t)) {
    return 0;
  }
  return info[SK_MEMINFO_DROPS];
}

bool UdpSocket::closed() const {
  core::MutexLock lk(mu_);
  return closed_;
}

// Port 0 and an empty host are accepted here, so callers that need a real target must check for
// them first.
core::Result<UdpAddress> ResolveUdp(const std::string& host, int64_t port) {
  std::string h = host;
  const std::string shown = h.find(':') != std::string::npos && h.front() != '[' ? fmt::format("[{}]:{}", h, port)
                                                                                 : fmt::format("{}:{}", h, port);
  // getaddrinfo does not accept brackets around an IPv6 address. The size test keeps a lone "["
  // from matching.
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  if (port < 0 || port > 65535) return core::Errorf("{}: port out of range (0 to 65535)", shown);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* res = nullptr;
  const std::string service = std::to_string(port);
  // A null host without the passive flag resolves to the loopback address.
  const int rc = ::getaddrinfo(h.empty() ? nullptr : h.c_str(), service.c_str(), &hints, &res);
  if (rc != 0) return core::Errorf("cannot resolve {}: {}", h, ::gai_strerror(rc));
  // Frees the list on each return below; pick points into that list, so its address is copied out
  // before returning.
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> hold(res, ::freeaddrinfo);
  const addrinfo* pick = nullptr;
  // The first IPv4 entry ends the search. The first IPv6 entry is only remembered, in case no IPv4
  // one follows.
  for (const addrinfo* a = res; a != nullptr; a = a->ai_next) {
    if (a->ai_family == AF_INET) {
      pick = a;
      break;
    }
    if (pick == nullptr && a->ai_family == AF_INET6) pick = a;
  }
  if (pick == nullptr) return core::Errorf("{}: the host has no IPv4 or IPv6 address", shown);
  UdpAddress out;
  std::memcpy(&out.sa, pick->ai_addr, pick->ai_addrlen);
  out.len = pick->ai_addrlen;
  return out;
}

// The remote address decides the socket's family. A null local skips bind, and the system then
// chooses the source address and port.
core::Result<UdpConn> UdpConn::Dial(const UdpAddress* local, const UdpAddress& remote) {
  const int family = remote.sa.ss_family;
  core::UniqueFd fd(::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return core::Errorf("cannot open a UDP socket towards {}: {}", remote.ToString(), ::strerror(errno));
  if (local != nullptr) {
    UdpAddress l = *local;
    // The first ten bytes stay zero, then come two 0xff bytes and the four IPv4 bytes. Port and
    // address are already in network order and are copied unchanged; the caller's address is not
    // modified, as l is a copy.
    if (family == AF_INET6 && l.sa.ss_family == AF_INET) {  // IPv4 source on an IPv6 socket: mapped form
      const auto* a4 = reinterpret_cast<const sockaddr_in*>(&local->sa);
      sockaddr_in6 a6{};
      a6.sin6_family = AF_INET6;
      a6.sin6_port = a4->sin_port;
      a6.sin6_addr.s6_addr[10] = 0xff;
      a6.sin6_addr.s6_addr[11] = 0xff;
      std::memcpy(&a6.sin6_addr.s6_addr[12], &a4->sin_addr, 4);
      std::memcpy(&l.sa, &a6, sizeof a6);
      l.len = sizeof a6;
    }
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&l.sa), l.len) != 0) {
      return core::Errorf("cannot bind the local address {} to send to {}: {}", local->ToString(), remote.ToString(),
                          ::strerror(errno));
    }
  }
  // Connecting a UDP socket sends nothing. It fixes the peer, so Write needs no address, and lets
  // the system report an earlier ICMP refusal on a later call.
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&remote.sa), remote.len) != 0) {
    return core::Errorf("cannot direct a UDP socket at {}: {}", remote.ToString(), ::strerror(errno));
  }
  return UdpConn(std::move(fd));
}

core::Result<size_t> UdpConn::Write(std::span<const uint8_t> data) {
  for (;;) {
    const ssize_t n = ::send(fd_.get(), data.data(), data.size(), 0);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    return core::Errorf("sending from {} failed: {}", LocalAddr().ToString(), ::strerror(errno));
  }
}

// On failure the length is 0, which ToString shows as "<nil>".
UdpAddress UdpConn::LocalAddr() const {
  UdpAddress a;
  a.len = sizeof a.sa;
  if (::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&a.sa), &a.len) != 0) a.len = 0;
  return a;
}

}  // namespace service
