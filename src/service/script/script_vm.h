// The engine instance that runs the parse script: the factory's globals, a
// script logger named after the script, the script's top level already run,
// its `handler` ready to be called with a `client` for the datagram's sender.
//
// Thread-safety: a ScriptVM is used by one thread at a time (the receive
// loop); a `client` kept by a script answers through the socket it was made
// with and fails cleanly once that socket is closed.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/status.h"
#include "scriptenv/program.h"
#include "scriptenv/value.h"
#include "scriptenv/vm.h"
#include "sdk/driver/config.h"
#include "service/context/managed_context.h"
#include "service/net/udp_socket.h"
#include "service/script/parse_result.h"
#include "service/script/script_settings.h"

namespace service {

// Parse, command and timer scripts are compiled once and run by many instances.
using scriptenv::CompileProgram;
using scriptenv::Program;

class ScriptVM {
 public:
  // `group` is the configured group id at this moment (for the script logger).
  static core::Result<std::unique_ptr<ScriptVM>> New(const std::string& scriptId,
                                                     std::chrono::milliseconds writeTimeout,
                                                     context::ManagedContext* managedCtx,
                                                     const std::shared_ptr<const Program>& program,
                                                     const std::shared_ptr<scriptenv::Runtime>& rt,
                                                     const std::string& group);
  ~ScriptVM();

  scriptenv::Vm& vm() { return *vm_; }
  // The socket `client.send` answers through; a change of socket renews
  // every sender's `send`.
  void SetListener(std::shared_ptr<UdpSocket> s);

  // The `client` object for a datagram from `from`: a new object every time.
  // What it is made of is kept per sender and shared by its objects (the
  // address texts, its `send`, and the context store's functions, which are
  // the same for every sender), so a datagram from a known sender builds one
  // object and sets its properties.
  scriptenv::Value NewTarget(const UdpAddress& from);
  // handler(client, data) with `this` undefined; the script's exception text
  // on failure. The caller bounds the run (a scriptenv::RunDeadline on the
  // instance's runtime); a run it stops fails with scriptenv::kRunTimeoutText.
  // The data Buffer is made with the Buffer.from
  // the instance had when it was made, whatever the script assigned since.
  core::Result<scriptenv::Value> Call(const UdpAddress& from, std::span<const uint8_t> data);
  // Call, with the result ready for the parse pipeline.
  core::Result<ParseReturn> Run(const UdpAddress& from, std::span<const uint8_t> data);

 private:
  ScriptVM() = default;
  std::unique_ptr<scriptenv::Vm> vm_;
  std::chrono::milliseconds writeTimeout_{5000};
  context::ManagedContext* managedCtx_ = nullptr;
  std::shared_ptr<UdpSocket> listener_;
  std::optional<scriptenv::Handler> handler_;
  scriptenv::Value buffer_class_;  // Buffer and Buffer.from as the instance was made
  scriptenv::Value buffer_from_;

  // What the `client` objects of one sender share.
  struct Sender {
    scriptenv::Value remoteAddr;
    scriptenv::Value ip;
    int port = 0;
    scriptenv::Value send;
  };
  // The raw bytes of a sender's address (an IPv4 or IPv6 socket address).
  struct SenderKey {
    std::array<char, sizeof(sockaddr_in6)> bytes{};
    size_t len = 0;
    bool operator==(const SenderKey&) const = default;
  };
  struct SenderKeyHash {
    size_t operator()(const SenderKey& k) const noexcept {
      return std::hash<std::string_view>{}(std::string_view(k.bytes.data(), k.len));
    }
  };
  const Sender& SenderOf(const UdpAddress& from);
  // The property names of `client`, in the order they are set.
  std::vector<scriptenv::Atom> names_;
  // The context store's functions (empty without a store), made at the first
  // datagram: they are the same for every sender.
  std::vector<scriptenv::Value> context_fns_;
  bool context_made_ = false;
  std::unordered_map<SenderKey, Sender, SenderKeyHash> senders_;
};

}  // namespace service
