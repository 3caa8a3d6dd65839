// The listening UDP socket of a server run: bound on every local address
// (IPv6 socket accepting IPv4 too), read by one receive loop at a time,
// written by parse scripts answering their senders. A socket may outlive the
// server that opened it: the next server on the same port takes it over, so
// the port never closes between two runs.
//
// Thread-safety: Receive on one thread at a time (a loop that takes the
// socket over reads only after the previous one ended); SendTo and Close from
// any thread. Close wakes a blocked Receive; Release (after the loop ended)
// gives the port back. Every use after Close fails cleanly, so a script that
// kept its `client` never writes to a reused descriptor.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include "core/mutex.h"
#include "core/status.h"
#include "core/unique_fd.h"

namespace service {

// A UDP peer address.
struct UdpAddress {
  sockaddr_storage sa{};
  socklen_t len = 0;
  std::string Ip() const;
  int Port() const;
  // "ip:port", IPv6 in brackets; "<nil>" when empty.
  std::string ToString() const;
};

// The error text of every use of a socket after Close.
inline constexpr const char* kSocketClosed = "the socket is closed";

// Resolves a host (name, IPv4, IPv6 with or without brackets) and port as a
// UDP address; IPv4 addresses are preferred when a name has both kinds.
// Fails with "cannot resolve <host>: <reason>" or a text naming "<host:port>".
core::Result<UdpAddress> ResolveUdp(const std::string& host, int64_t port);

// A UDP socket connected to one peer, optionally bound to a local address;
// closed when it goes out of scope.
//
// Thread-safety: one thread at a time.
class UdpConn {
 public:
  // Fails with a text naming the addresses and the system's reason.
  static core::Result<UdpConn> Dial(const UdpAddress* local, const UdpAddress& remote);
  UdpConn(UdpConn&&) noexcept = default;
  UdpConn& operator=(UdpConn&&) = delete;
  // One datagram; the number of bytes written, or "sending from <local> failed: <reason>".
  core::Result<size_t> Write(std::span<const uint8_t> data);
  UdpAddress LocalAddr() const;

 private:
  explicit UdpConn(core::UniqueFd fd) : fd_(std::move(fd)) {}
  core::UniqueFd fd_;
};

struct ListenOptions {
  // Lets several sockets of this process share the port (the kernel keeps
  // the datagrams of one sender on one socket).
  bool reuse_port = false;
  // Bytes asked for the receive buffer (above the system's cap when the
  // process may); 0 keeps the system's default.
  int64_t read_buffer = 0;
  // The longest a receive waits before it returns with nothing, so that the
  // reading loop can look up from an idle socket (to hand it over); 0: a
  // receive waits for a datagram or for Close.
  std::chrono::milliseconds read_wait{0};
};

class UdpSocket {
 public:
  // Binds ":port" (all addresses). Fails with the system's error text.
  static core::Result<std::shared_ptr<UdpSocket>> Listen(int64_t port, const ListenOptions& options = {});
  ~UdpSocket();
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;

  // Waits for one datagram; its length, or the read error (kSocketClosed
  // after Close). A wait longer than the socket's read wait fails too.
  core::Result<size_t> Receive(std::span<uint8_t> buf, UdpAddress* from);
  // One slot of a batch receive: the buffer to fill, then what arrived.
  struct Slot {
    std::span<uint8_t> buf;
    UdpAddress from;
    size_t size = 0;
  };
  // Waits for at least one datagram, then takes the ones already queued, up
  // to one per slot, in arrival order; how many arrived (0 when the socket's
  // read wait passed with nothing), or the read error as Receive gives it.
  core::Result<size_t> ReceiveBatch(std::span<Slot> slots);
  // One datagram to `to`, with a write deadline.
  core::Status SendTo(std::span<const uint8_t> data, const UdpAddress& to, std::chrono::milliseconds timeout);
  // Wakes a blocked Receive; every later call fails.
  void Close();
  // Gives the port back (after the receive loop has ended).
  void Release();
  bool closed() const;
  // The receive buffer the kernel granted, in bytes (as it reports it).
  int64_t ReadBuffer() const;
  // Datagrams the kernel has dropped on this socket so far (its receive
  // buffer was full); 0 once released. Any thread.
  uint64_t drops() const;

 private:
  explicit UdpSocket(core::UniqueFd fd) : fd_(std::move(fd)) {}
  mutable core::Mutex mu_;
  core::UniqueFd fd_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
};

}  // namespace service
