/*
 * Connects to a server, runs a TLS handshake with the client's settings and turns the outcome into
 * a verdict with one readable reason. Probe drives the non-blocking socket with poll against a
 * single deadline. While OpenSSL works, its callbacks record what they see in a Seen on Probe's
 * stack, reached through a data slot of the SSL object. When the handshake or the first read after
 * it fails, Probe picks the most telling record and has it put into words. Refusal counts are kept
 * apart, process-wide under a mutex, and Probe does not touch them.
 */
#include "sdk/tls/probe.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "core/assign_or_return.h"
#include "core/mutex.h"

namespace tls {
namespace {

using Clock = std::chrono::steady_clock;

// These deleters let unique_ptr own OpenSSL objects, so the many early returns in Probe and
// UseClientCert release them.
struct CtxFree {
  void operator()(SSL_CTX* c) const { SSL_CTX_free(c); }
};
struct SslFree {
  void operator()(SSL* s) const { SSL_free(s); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

// Owns one descriptor and closes it on destruction; -1 means none. Copying is forbidden because
// two owners would close the same number twice.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Gives the descriptor up without closing it.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// Clamped at zero because poll takes a negative timeout as "wait forever"; a deadline already past
// gives a single check without waiting.
int MsLeft(Clock::time_point until) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// Waits for `events` on `fd` until `until`: false on timeout.
bool WaitFd(int fd, short events, Clock::time_point until) {
  // The time left is worked out again on each turn, so a wait interrupted by signals does not run
  // past the deadline.
  for (;;) {
    pollfd p{fd, events, 0};
    const int rc = ::poll(&p, 1, MsLeft(until));
    // poll also returns a positive count for an error or a hang-up, so true means "try the
    // operation now", not that it will succeed.
    if (rc > 0) return true;
    if (rc == 0) return false;
    if (errno != EINTR) return false;
  }
}

// A TCP connection to host:port within the deadline, or why there is none.
core::Result<int> Dial(const std::string& host, int port, Clock::time_point until) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  // An IPv6 literal may come in brackets, which getaddrinfo does not take: "[::1]" is looked up as
  // "::1".
  const std::string h = host.size() > 2 && host.front() == '[' ? host.substr(1, host.size() - 2) : host;
  if (const int rc = ::getaddrinfo(h.c_str(), std::to_string(port).c_str(), &hints, &found); rc != 0) {
    return core::Errorf("cannot resolve {}: {}", host, ::gai_strerror(rc));
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> hold(found, &::freeaddrinfo);
  // Overwritten by each failed address, so the final message gives the reason of the last one
  // tried.
  std::string why = "no address";
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    // Non-blocking, so that connect returns at once and the waiting is done in WaitFd; Probe's
    // handshake relies on the same mode. Close-on-exec keeps the socket out of programs started
    // meanwhile.
    Fd fd(::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol));
    if (fd.get() < 0) {
      why = std::strerror(errno);
      continue;
    }
    if (::connect(fd.get(), a->ai_addr, a->ai_addrlen) != 0) {
      if (errno != EINPROGRESS) {
        why = std::strerror(errno);
        continue;
      }
      // All addresses share one deadline: once it has passed, a later address gets only an
      // immediate check.
      if (!WaitFd(fd.get(), POLLOUT, until)) {
        why = "no answer in time";
        continue;
      }
      // Writable only means that the attempt has ended. Whether it succeeded is in SO_ERROR, where
      // zero means connected.
      int err = 0;
      socklen_t len = sizeof err;
      ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len);
      if (err != 0) {
        why = std::strerror(err);
        continue;
      }
    }
    // Released so that the destructor does not close it; the caller now owns an open descriptor
    // that is still non-blocking.
    return fd.release();
  }
  return core::Errorf("cannot connect to {}:{}: {}", host, port, why);
}

// What the handshake saw: the first certificate that did not verify, and the
// alert the server sent.
struct Seen {
  // X509_V_OK means no failure has been recorded. `depth` counts from the server's own certificate
  // at 0 upwards through its chain.
  int verify_error = X509_V_OK;
  int depth = 0;
  std::unique_ptr<X509, X509Free> bad_cert;
  int alert = -1;               // description of a received alert; -1: none
  bool cert_requested = false;  // the server asked for a client certificate the client does not have
};

// The slot number is process-wide, so it is allocated once; initialisation of a local static is
// thread-safe, which lets probes run in several threads.
int SeenIndex() {
  static const int kIndex = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return kIndex;
}

Seen* SeenOf(const SSL* ssl) { return static_cast<Seen*>(SSL_get_ex_data(ssl, SeenIndex())); }

// OpenSSL calls this for each verification step, with `ok` zero on a failure. Returning 0 ends the
// handshake, and SSL_connect then fails in Probe, which reads the record made here.
int OnVerify(int ok, X509_STORE_CTX* store) {
  if (ok != 0) return ok;
  const auto* ssl = static_cast<const SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  Seen* seen = ssl != nullptr ? SeenOf(ssl) : nullptr;
  if (seen != nullptr && seen->verify_error == X509_V_OK) {
    seen->verify_error = X509_STORE_CTX_get_error(store);
    seen->depth = X509_STORE_CTX_get_error_depth(store);
    if (X509* c = X509_STORE_CTX_get_current_cert(store); c != nullptr) {
      // The store only lends the certificate, so a reference is taken; DescribeVerify reads it
      // after verification has ended.
      X509_up_ref(c);
      seen->bad_cert.reset(c);
    }
  }
  return 0;
}

// Called when the server asks for a client certificate and none is set.
int OnCertRequest(SSL* ssl, X509**, EVP_PKEY**) {
  if (Seen* seen = SeenOf(ssl); seen != nullptr) seen->cert_requested = true;
  return 0;  // none to give
}

void OnInfo(const SSL* ssl, int where, int ret) {
  if ((where & SSL_CB_READ_ALERT) == 0) return;
  // The alert's level is in the high byte and its description in the low one: 0x0228 is a fatal
  // alert (2) with description 40, handshake_failure.
  const int desc = ret & 0xff;
  // close_notify is the orderly end of a connection and gives no reason, so it must not take the
  // place of a real alert.
  if (desc == SSL_AD_CLOSE_NOTIFY) return;
  if (Seen* seen = SeenOf(ssl); seen != nullptr && seen->alert < 0) seen->alert = desc;
}

std::string TimeText(const ASN1_TIME* t) {
  tm parts{};
  // The null test matters: ASN1_TIME_to_tm takes a null time as "now" and would give the current
  // date.
  if (t == nullptr || ASN1_TIME_to_tm(t, &parts) != 1) return "an unreadable date";
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S UTC", &parts);
  return buf;
}

std::string NameText(const X509_NAME* name) {
  if (name == nullptr) return "(none)";
  std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
  X509_NAME_print_ex(bio.get(), name, 0, XN_FLAG_RFC2253);
  char* data = nullptr;
  // `data` points into the BIO's own buffer, so the text is copied into the string before the BIO
  // is freed.
  const long n = BIO_get_mem_data(bio.get(), &data);
  return n > 0 ? std::string(data, static_cast<size_t>(n)) : std::string("(empty)");
}

// The names a certificate is valid for: its DNS and IP alternative names, or
// its common name when it has none.
std::string CertNames(X509* cert) {
  std::string out;
  // The decoded list is a fresh copy owned by this function, hence the free after the loop.
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  if (names != nullptr) {
    for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
      const GENERAL_NAME* n = sk_GENERAL_NAME_value(names, i);
      std::string one;
      if (n->type == GEN_DNS) {
        const ASN1_STRING* s = n->d.dNSName;
        one = std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                          static_cast<size_t>(ASN1_STRING_length(s)));
      } else if (n->type == GEN_IPADD) {
        const ASN1_STRING* s = n->d.iPAddress;
        const unsigned char* b = ASN1_STRING_get0_data(s);
        char text[64] = {0};
        if (ASN1_STRING_length(s) == 4) {
          std::snprintf(text, sizeof text, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
        } else if (ASN1_STRING_length(s) == 16) {
          inet_ntop(AF_INET6, b, text, sizeof text);
        }
        one = text;
      }
      if (one.empty()) continue;
      if (!out.empty()) out += ", ";
      out += one;
    }
    GENERAL_NAMES_free(names);
  }
  if (out.empty()) out = "no alternative names; subject " + NameText(X509_get_subject_name(cert));
  return out;
}

std::string DescribeVerify(const Seen& seen, const Settings& s, const std::string& name) {
  X509* cert = seen.bad_cert.get();
  // A failure higher in the chain names the certificate concerned, since the cause may be an
  // expired intermediate rather than the server's own certificate.
  const std::string whose = seen.depth == 0 || cert == nullptr
                                ? std::string("the server's certificate")
                                : "the certificate " + NameText(X509_get_subject_name(cert)) + " in the server's chain";
  const std::string trusted = s.CA.empty() ? std::string("the system's trust store") : s.CA;
  switch (seen.verify_error) {
    case X509_V_ERR_CERT_HAS_EXPIRED:
      return fmt::format("{} expired on {}", whose, cert != nullptr ? TimeText(X509_get0_notAfter(cert)) : "?");
    case X509_V_ERR_CERT_NOT_YET_VALID:
      return fmt::format("{} is not valid before {}", whose,
                         cert != nullptr ? TimeText(X509_get0_notBefore(cert)) : "?");
    // These codes differ in where the chain broke off but come to the same thing: no path leads to
    // a trusted CA. The issuer and the trust source are given so that the two can be compared.
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
      return fmt::format("{} is not signed by a trusted CA (issuer {}; trusted: {})", whose,
                         cert != nullptr ? NameText(X509_get_issuer_name(cert)) : "?", trusted);
    // The name check concerns the server's own certificate, so `whose` is not used; the names it
    // does cover are listed beside the one asked for.
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
      return fmt::format("the server's certificate is not valid for the name {} (it is for {})", name,
                         cert != nullptr ? CertNames(cert) : "?");
    default:
      return fmt::format("{} did not verify (check {}: {})", whose, seen.verify_error,
                         X509_verify_cert_error_string(seen.verify_error));
  }
}

// Shared by DescribeAlert and both failure paths of Probe, so a missing client certificate reads
// the same however it came to light.
constexpr const char* kCertRequired = "the server requires a client certificate and none is configured";

// `sent_cert` changes the wording where one alert has different likely causes: a server may answer
// a missing certificate with the general handshake_failure, so that possibility is mentioned only
// when none is configured.
std::string DescribeAlert(int alert, bool sent_cert, const std::string& name, const std::string& alpn) {
  switch (alert) {
    case SSL_AD_CERTIFICATE_REQUIRED:
      return kCertRequired;
    case SSL_AD_BAD_CERTIFICATE:
      return "the server refused the client certificate as bad";
    case SSL_AD_UNSUPPORTED_CERTIFICATE:
      return "the server does not support the client certificate's kind";
    case SSL_AD_CERTIFICATE_REVOKED:
      return "the server says the client certificate is revoked";
    case SSL_AD_CERTIFICATE_EXPIRED:
      return "the server says the client certificate has expired";
    case SSL_AD_CERTIFICATE_UNKNOWN:
      return "the server did not accept the client certificate";
    case SSL_AD_UNKNOWN_CA:
      return sent_cert ? "the server does not trust the CA of the client certificate"
                       : "the server does not trust the client's CA";
    case SSL_AD_ACCESS_DENIED:
      return "the server denied access to the client certificate";
    case SSL_AD_HANDSHAKE_FAILURE:
      return sent_cert ? "the server ended the handshake (no common parameters)"
                       : "the server ended the handshake; it may require a client certificate, and none is configured";
    case SSL_AD_PROTOCOL_VERSION:
      return "the server does not accept TLS 1.2 or 1.3";
    case SSL_AD_UNRECOGNIZED_NAME:
      return fmt::format("the server does not serve the name {}", name);
    case SSL_AD_NO_APPLICATION_PROTOCOL:
      return fmt::format("the server does not offer the protocol {}", alpn);
    default:
      return fmt::format("the server ended the handshake (TLS alert {})", alert);
  }
}

// Why a handshake broke off with neither a certificate problem nor an alert.
std::string DescribeBreak(int ssl_error, unsigned long err) {
  // A plaintext service's first bytes get read as a TLS record header: in "HTTP/" the "TT" stands
  // where the version belongs, giving 0x5454. A connection that just ends, with no error queued,
  // is put down to the same cause.
  const int reason = ERR_GET_REASON(err);
  if (reason == SSL_R_WRONG_VERSION_NUMBER || reason == SSL_R_PACKET_LENGTH_TOO_LONG ||
      reason == SSL_R_RECORD_LENGTH_MISMATCH || reason == SSL_R_UNEXPECTED_EOF_WHILE_READING ||
      (ssl_error == SSL_ERROR_SYSCALL && err == 0)) {
    return "the server did not answer the TLS handshake (is the port a plaintext one?)";
  }
  // OpenSSL has no text for some codes and returns null, which must not reach the formatter.
  const char* text = ERR_reason_error_string(err);
  return fmt::format("the TLS handshake failed ({})", text != nullptr ? text : "no detail");
}

// The client certificate and key of `s` in `ctx`; an error when they cannot be loaded.
core::Status UseClientCert(SSL_CTX* ctx, const Settings& s) {
  // Having neither is valid and leaves the client without a certificate. With just one of them
  // set, the loading below goes ahead and its result decides.
  if (s.Cert.empty() && s.Key.empty()) return core::Status::Ok();
  Settings only = s;
  only.CA.clear();
  ASSIGN_OR_RETURN(const Material m, LoadMaterial(only, "tls"));
  // This BIO reads straight from `m.cert` without copying, so `m` has to stay alive while it is in
  // use; the same goes for the key below.
  std::unique_ptr<BIO, BioFree> certs(BIO_new_mem_buf(m.cert.data(), static_cast<int>(m.cert.size())));
  // The first certificate in the text has to be the client's own. Each read moves the BIO on, so
  // the loop below takes the rest as its chain.
  std::unique_ptr<X509, X509Free> leaf(PEM_read_bio_X509(certs.get(), nullptr, nullptr, nullptr));
  if (!leaf || SSL_CTX_use_certificate(ctx, leaf.get()) != 1) return core::Error("the client certificate is unusable");
  for (;;) {
    X509* extra = PEM_read_bio_X509(certs.get(), nullptr, nullptr, nullptr);
    if (extra == nullptr) break;
    // The context takes over this reference, so `extra` is not freed here, unlike `leaf`, of which
    // the context takes a reference of its own.
    SSL_CTX_add0_chain_cert(ctx, extra);
  }
  // The loop ends on a read that finds no further certificate, which leaves an error in OpenSSL's
  // queue; it would otherwise linger there and could be mistaken for a later failure.
  ERR_clear_error();
  std::unique_ptr<BIO, BioFree> keys(BIO_new_mem_buf(m.key.data(), static_cast<int>(m.key.size())));
  std::unique_ptr<EVP_PKEY, KeyFree> key(PEM_read_bio_PrivateKey(keys.get(), nullptr, nullptr, nullptr));
  // The certificate is set first because OpenSSL then checks the key against it, so a key
  // belonging to another certificate is refused here rather than during the handshake.
  if (!key || SSL_CTX_use_PrivateKey(ctx, key.get()) != 1) return core::Error("the client key is unusable");
  return core::Status::Ok();
}

core::Mutex& CountMu() {
  static core::Mutex mu;
  return mu;
}
// Callers must hold CountMu() while they use the reference. Both are local statics, made on first
// use, so they work even during the start-up of other static objects.
std::map<std::string, uint64_t>& Counts() {
  static std::map<std::string, uint64_t> counts;
  return counts;
}

}  // namespace

// Gives kUnreachable when no TCP connection is made, and kRefused for failures after that,
// including local ones such as an unreadable CA file. `until` is fixed once at the start, so time
// spent connecting is taken from the handshake's share. The error queue belongs to the thread and
// is cleared first, because SSL_get_error also looks at it and could misjudge a stale entry.
Verdict Probe(const std::string& host, int port, const Settings& s, const ProbeOptions& o) {
  const auto until = Clock::now() + o.timeout;
  ERR_clear_error();
  auto fd_or = Dial(host, port, until);
  if (!fd_or.ok()) return {Verdict::Kind::kUnreachable, fd_or.status().message()};
  // Declared before `ssl`, so it is destroyed after it: the socket stays open until the SSL object
  // is gone. SSL_set_fd does not take ownership, so only this object closes it.
  Fd fd(*fd_or);

  std::unique_ptr<SSL_CTX, CtxFree> ctx(SSL_CTX_new(TLS_client_method()));
  if (!ctx) return {Verdict::Kind::kRefused, "no TLS context could be made"};
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  // A configured CA file replaces the system's trust store rather than adding to it. With
  // verification switched off, neither is loaded.
  if (!s.InsecureSkipVerify) {
    const int loaded = s.CA.empty() ? SSL_CTX_set_default_verify_paths(ctx.get())
                                    : SSL_CTX_load_verify_locations(ctx.get(), s.CA.c_str(), nullptr);
    if (loaded != 1) {
      ERR_clear_error();
      return {Verdict::Kind::kRefused, s.CA.empty() ? std::string("the system's trust store cannot be read")
                                                    : "the CA file " + s.CA + " cannot be read"};
    }
  }
  if (auto st = UseClientCert(ctx.get(), s); !st.ok()) return {Verdict::Kind::kRefused, st.message()};
  SSL_CTX_set_client_cert_cb(ctx.get(), &OnCertRequest);

  // SSL_new copies the certificate, callbacks and options from the context, so the context has to
  // be fully set up before this point.
  std::unique_ptr<SSL, SslFree> ssl(SSL_new(ctx.get()));
  if (!ssl) return {Verdict::Kind::kRefused, "no TLS connection could be made"};
  Seen seen;
  // Attached before the handshake so that the callbacks find it. It lives in this stack frame, so
  // the SSL object must not be used beyond this call.
  SSL_set_ex_data(ssl.get(), SeenIndex(), &seen);
  SSL_set_info_callback(ssl.get(), &OnInfo);
  const std::string name = NameToVerify(s, host);
  const bool ip = IsIpAddress(name);
  // The server name extension carries host names only, so an IP address is not sent.
  if (!ip) SSL_set_tlsext_host_name(ssl.get(), name.c_str());
  if (!s.InsecureSkipVerify) {
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl.get());
    // Handing the name to the verifier makes a mismatch arrive in OnVerify like any other
    // certificate failure. An address is compared with the certificate's IP entries, a host name
    // with its DNS names.
    if (ip) {
      X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str());
    } else {
      X509_VERIFY_PARAM_set1_host(param, name.c_str(), 0);
    }
    SSL_set_verify(ssl.get(), SSL_VERIFY_PEER, &OnVerify);
  } else {
    SSL_set_verify(ssl.get(), SSL_VERIFY_NONE, nullptr);
  }
  // ALPN wants each name preceded by its length in one byte: "mqtt" is sent as 4 followed by the
  // four letters. A name over 255 bytes does not fit that form, and none is offered then.
  if (!o.alpn.empty() && o.alpn.size() < 256) {
    std::string wire(1, static_cast<char>(o.alpn.size()));
    wire += o.alpn;
    SSL_set_alpn_protos(ssl.get(), reinterpret_cast<const unsigned char*>(wire.data()),
                        static_cast<unsigned>(wire.size()));
  }
  SSL_set_fd(ssl.get(), fd.get());
  // Tells whether a certificate is configured, not whether the server asked for it.
  const bool sent_cert = !s.Cert.empty();

  for (;;) {
    const int rc = SSL_connect(ssl.get());
    if (rc == 1) break;
    const int e = SSL_get_error(ssl.get(), rc);
    // On a non-blocking socket SSL_connect stops whenever it would have to wait and carries on
    // where it left off when called again. TLS decides the direction, so the wait follows what was
    // asked for.
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
      if (!WaitFd(fd.get(), e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, until)) {
        return {Verdict::Kind::kRefused,
                fmt::format("the server did not finish the TLS handshake within {} ms", o.timeout.count())};
      }
      continue;
    }
    // Read before the queue is cleared, since DescribeBreak needs it; SSL_get_error above also has
    // to run before the clearing.
    const unsigned long err = ERR_peek_last_error();
    ERR_clear_error();
    // The order goes from the most certain cause to the least. The client's own verification
    // failure comes first; then a certificate asked for but not configured, which says more than a
    // general alert such as handshake_failure; then the alert; and last a guess from the way the
    // connection broke off.
    if (seen.verify_error != X509_V_OK) return {Verdict::Kind::kRefused, DescribeVerify(seen, s, name)};
    if (seen.cert_requested && !sent_cert) return {Verdict::Kind::kRefused, kCertRequired};
    if (seen.alert >= 0) return {Verdict::Kind::kRefused, DescribeAlert(seen.alert, sent_cert, name, o.alpn)};
    return {Verdict::Kind::kRefused, DescribeBreak(e, err)};
  }

  // TLS 1.3 servers check the client's certificate after the client has
  // finished: a refusal arrives as an alert on the first read.
  const auto listen_until = std::min(until, Clock::now() + o.listen);
  for (;;) {
    // Silence until the end of the wait counts as acceptance, since many protocols have the client
    // speak first.
    if (!WaitFd(fd.get(), POLLIN, listen_until)) break;
    char buf[256];
    const int n = SSL_read(ssl.get(), buf, sizeof buf);
    if (n > 0) break;  // the server speaks: accepted
    const int e = SSL_get_error(ssl.get(), n);
    if (e == SSL_ERROR_WANT_READ) continue;  // session tickets and the like
    ERR_clear_error();
    // A server that asked for a certificate the client lacks and then ends
    // the connection refused it, whatever its alert says.
    if (seen.cert_requested && !sent_cert) return {Verdict::Kind::kRefused, kCertRequired};
    if (seen.alert >= 0) return {Verdict::Kind::kRefused, DescribeAlert(seen.alert, sent_cert, name, o.alpn)};
    // Closed without a word before anything was said: some servers drop a
    // client certificate they refuse (or the lack of one) that way.
    return {Verdict::Kind::kRefused,
            sent_cert ? "the server closed the connection right after the TLS handshake; it may not accept the "
                        "client certificate"
                      : "the server closed the connection right after the TLS handshake; it may require a client "
                        "certificate, and none is configured"};
  }
  // Leaves the thread's error queue empty for whatever uses OpenSSL next.
  ERR_clear_error();
  return {Verdict::Kind::kAccepted, ""};
}

// The first refusal of a link creates its entry at zero before adding one, so links never refused
// do not appear in Refusals().
void CountRefusal(std::string_view link) {
  core::MutexLock lk(CountMu());
  ++Counts()[std::string(link)];
}

// Returns a copy made while the lock is held, so the caller can walk through it while other
// threads go on counting.
std::map<std::string, uint64_t> Refusals() {
  core::MutexLock lk(CountMu());
  return Counts();
}

}  // namespace tls
