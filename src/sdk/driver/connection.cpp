/*
 * Opens the gRPC channel to the driver manager and tracks the calls running on it. Dial assembles
 * the channel arguments and credentials and returns at once; WaitReady then drives and watches the
 * connection attempt. Register, Unregister and Close share calls_ and closed_ under mu_, which is
 * what makes a call either cancellable or refused. FromGrpc and ConnectionClosing supply the error
 * texts for failed calls.
 */
#include "sdk/driver/connection.h"

#include <fmt/format.h>

#include <grpcpp/security/tls_certificate_provider.h>
#include <grpcpp/security/tls_certificate_verifier.h>
#include <grpcpp/security/tls_credentials_options.h>

#include <climits>
#include <memory>
#include <vector>

#include "sdk/tls/tls.h"

namespace sdk {

// Ends the registration held so far before taking over the other one. The source is left empty, so
// its destructor unregisters nothing.
CallRegistration& CallRegistration::operator=(CallRegistration&& o) noexcept {
  if (this != &o) {
    reset();
    conn_ = std::move(o.conn_);
    cc_ = std::exchange(o.cc_, nullptr);
  }
  return *this;
}

void CallRegistration::reset() {
  // Unregister must come before conn_ is released, since this may be the last reference to the
  // connection. It locks mu_, so reset must not run while that mutex is held.
  if (conn_ && cc_ != nullptr) conn_->Unregister(cc_);
  conn_.reset();
  cc_ = nullptr;
}

namespace {

// The channel's credentials: plaintext, or TLS from the files as they are
// now (read at each dial, so replaced certificates take effect at the next
// connection).
core::Result<std::shared_ptr<grpc::ChannelCredentials>> Credentials(const DriverGrpcConfig& g,
                                                                    grpc::ChannelArguments& args) {
  if (!g.Tls.Enable) return grpc::InsecureChannelCredentials();
  auto m = tls::LoadMaterial(g.Tls, "driverGrpc.tls");
  if (!m.ok()) return core::Errorf("驱动管理 TLS 配置错误: {}", m.status().message());
  if (g.Tls.InsecureSkipVerify) {
    // Nothing of the server is checked; the client certificate, if any, is still shown.
    grpc::experimental::TlsChannelCredentialsOptions o;
    if (!m->cert.empty()) {
      // The pair takes the private key first, then the certificate chain.
      o.set_certificate_provider(std::make_shared<grpc::experimental::StaticDataCertificateProvider>(
          std::vector<grpc::experimental::IdentityKeyCertPair>{{m->key, m->cert}}));
      o.watch_identity_key_cert_pairs();
    }
    o.set_verify_server_certs(false);
    o.set_check_call_host(false);
    o.set_certificate_verifier(std::make_shared<grpc::experimental::NoOpCertificateVerifier>());
    return grpc::experimental::TlsCredentials(o);
  }
  grpc::SslCredentialsOptions o;
  // An empty ca leaves the roots unset, and gRPC then uses its default ones.
  o.pem_root_certs = std::move(m->ca);
  o.pem_private_key = std::move(m->key);
  o.pem_cert_chain = std::move(m->cert);
  // The name checked (and sent) is the server name when one is set.
  if (!g.Tls.ServerName.empty()) args.SetSslTargetNameOverride(g.Tls.ServerName);
  return grpc::SslCredentials(o);
}

}  // namespace

core::Result<std::shared_ptr<Connection>> Connection::Dial(const DriverGrpcConfig& g) {
  const std::string target = fmt::format("{}:{}", g.Host, g.Port);
  grpc::ChannelArguments args;
  const int64_t limit = g.Limit * 1048576;
  // gRPC takes the size as an int. A limit of 4 gives 4194304 bytes; 2048 gives 2147483648, one
  // above INT32_MAX, and is capped. A negative product also gets the cap.
  const int bytes = limit > INT32_MAX || limit < 0 ? INT32_MAX : static_cast<int>(limit);
  args.SetMaxReceiveMessageSize(bytes);
  args.SetMaxSendMessageSize(bytes);
  // A fresh connection each time (no sharing of sub-channels between dials).
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  // Must run before the channel is created, because it may add the server name override to args.
  auto creds = Credentials(g, args);
  if (!creds.ok()) return core::Wrapf(creds.status(), "grpc.Dial error: ");
  auto ch = grpc::CreateCustomChannel(target, *creds, args);
  if (!ch) return core::Errorf("grpc.Dial error: 无法创建到 {} 的连接", target);
  auto stub = driver::DriverService::NewStub(ch);
  // The constructor is private, so make_shared cannot reach it. The object must be owned by a
  // shared_ptr because Register calls shared_from_this.
  return std::shared_ptr<Connection>(new Connection(std::move(ch), std::move(stub)));
}

core::Status Connection::WaitReady(const core::Context& ctx) {
  for (;;) {
    // Passing true makes an idle channel start connecting; otherwise it could stay idle and the
    // loop would wait for nothing.
    const grpc_connectivity_state s = channel_->GetState(true);
    if (s == GRPC_CHANNEL_READY) return core::Status::Ok();
    // The first failed attempt ends the wait, although gRPC itself would go on retrying in the
    // background.
    if (s == GRPC_CHANNEL_TRANSIENT_FAILURE || s == GRPC_CHANNEL_SHUTDOWN) {
      return core::Error("驱动管理不可达: 连接失败");
    }
    if (ctx.Stopped() || closed()) return core::Error("等待驱动管理连接时已停止");
    // Returns early when the state leaves `s`. The 200 ms limit bounds how long a stopped context
    // or a Close goes unnoticed.
    channel_->WaitForStateChange(s, std::chrono::system_clock::now() + std::chrono::milliseconds(200));
  }
}

CallRegistration Connection::Register(grpc::ClientContext* cc) {
  core::MutexLock lk(mu_);
  // Tested under the same lock as the insertion, so Close cannot slip in between and miss this
  // call.
  if (closed_) return {};
  calls_.insert(cc);
  // The registration shares ownership, keeping the connection alive until the call has ended.
  return CallRegistration(shared_from_this(), cc);
}

void Connection::Unregister(grpc::ClientContext* cc) {
  core::MutexLock lk(mu_);
  calls_.erase(cc);
}

void Connection::Close() {
  core::MutexLock lk(mu_);
  closed_ = true;
  // Contexts stay in the set until their registrations end. Holding mu_ makes a concurrent
  // Unregister wait, so a context cannot be destroyed while it is being cancelled here.
  for (grpc::ClientContext* c : calls_) c->TryCancel();
}

bool Connection::closed() const {
  core::MutexLock lk(mu_);
  return closed_;
}

core::Status FromGrpc(const grpc::Status& st) {
  // Indexed by the numeric status code, so the order must follow grpc::StatusCode: 14 gives
  // UNAVAILABLE. A code outside 0 to 16 is printed as its number.
  static const char* names[] = {
      "OK",        "CANCELLED",      "UNKNOWN",           "INVALID_ARGUMENT",   "DEADLINE_EXCEEDED",
      "NOT_FOUND", "ALREADY_EXISTS", "PERMISSION_DENIED", "RESOURCE_EXHAUSTED", "FAILED_PRECONDITION",
      "ABORTED",   "OUT_OF_RANGE",   "UNIMPLEMENTED",     "INTERNAL",           "UNAVAILABLE",
      "DATA_LOSS", "UNAUTHENTICATED"};
  const int code = static_cast<int>(st.error_code());
  const std::string name = code >= 0 && code <= 16 ? names[code] : std::to_string(code);
  return core::Errorf("驱动管理调用失败: 状态={}, 原因={}", name, st.error_message());
}

core::Status ConnectionClosing() { return core::Error("驱动管理连接已关闭"); }

}  // namespace sdk
