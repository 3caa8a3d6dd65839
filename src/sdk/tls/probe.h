// Why an encrypted connection failed, in words a reader can act on.
//
// The client libraries report a failed TLS handshake with a code or the bare
// OpenSSL error ("certificate verify failed"). When a transport's connection
// fails with TLS on, it makes one trial handshake of its own here, with the
// same settings, and logs what that found: the server's certificate expired
// (and when), is not signed by a trusted CA, does not carry the name dialled,
// the server asks for a client certificate, or the port does not speak TLS.
// Refused handshakes are counted per link for the metrics.
//
// Thread-safety: Probe may run on any number of threads at once; the counts
// are shared and locked.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "sdk/tls/tls.h"

namespace tls {

struct Verdict {
  enum class Kind {
    kAccepted,     // the handshake went through (the failure lies elsewhere)
    kUnreachable,  // no TCP connection: not a TLS problem
    kRefused,      // the handshake failed; `reason` says why
  };
  Kind kind = Kind::kAccepted;
  std::string reason;
};

struct ProbeOptions {
  // Bound of the whole trial (connecting, handshake, listening).
  std::chrono::milliseconds timeout{3000};
  // After a finished handshake, how long to listen for the server's refusal
  // (with TLS 1.3 a server refuses a client certificate only then).
  std::chrono::milliseconds listen{1000};
  // The application protocol to offer (ALPN), such as "h2"; empty: none.
  std::string alpn;
};

// One trial handshake with `host`:`port` as the transport would make it with
// `s` (the name checked is NameToVerify(s, host)).
Verdict Probe(const std::string& host, int port, const Settings& s, const ProbeOptions& o = {});

// Counts one refused handshake of `link` ("mqtt", "rabbit", "kafka",
// "driver_manager").
void CountRefusal(std::string_view link);
// The counts so far, by link.
std::map<std::string, uint64_t> Refusals();

}  // namespace tls
