// One open request stream of the driver-manager connection: the manager
// sends requests of type R down it, the driver answers with replies of type W.
//
// Life of a stream:
//   Open      registers the call with the connection (so that closing the
//             connection cancels it) and opens it with the stream headers;
//   Read      by the one reading thread, request after request, until it
//             returns false (the manager ended the stream, the connection
//             was closed or broke);
//   Reply     from any thread, one at a time under the stream's send lock,
//             while reading goes on; false once the stream has ended;
//   Close     by the reading thread, once, after Read returned false:
//             half-closes under the send lock (no reply is being written
//             then, and every later Reply returns false at once), waits for
//             the call's final status, ends the registration, and returns
//             the reason the stream ended.
// Handlers keep the stream (shared_ptr) to reply after their work; a reply
// to a stream that has been closed is dropped and reported by Reply's false.
//
// Thread-safety: Read and Close from the reading thread only; Reply from
// any thread.
#pragma once

#include <grpcpp/grpcpp.h>

#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/mutex.h"
#include "core/status.h"
#include "sdk/driver/connection.h"

namespace sdk {

template <class W, class R>
class RequestStream {
 public:
  using Opener = std::unique_ptr<grpc::ClientReaderWriter<W, R>> (DriverStub::*)(grpc::ClientContext*);
  using Headers = std::vector<std::pair<std::string, std::string>>;

  static core::Result<std::shared_ptr<RequestStream>> Open(const std::shared_ptr<Connection>& conn, Opener open,
                                                           const Headers& headers) {
    std::shared_ptr<RequestStream> s(new RequestStream());
    for (const auto& [k, v] : headers) s->cc_.AddMetadata(k, v);
    s->registration_ = conn->Register(&s->cc_);
    if (!s->registration_) return ConnectionClosing();
    s->rw_ = (conn->stub().*open)(&s->cc_);
    if (!s->rw_) return ConnectionClosing();
    return s;
  }

  ~RequestStream() { registration_.reset(); }  // before the context it names goes
  RequestStream(const RequestStream&) = delete;
  RequestStream& operator=(const RequestStream&) = delete;

  bool Read(R* req) { return rw_->Read(req); }

  bool Reply(const W& msg) EXCLUDES(send_mu_) {
    core::MutexLock lk(send_mu_);
    return !closed_ && rw_->Write(msg);
  }

  core::Status Close() EXCLUDES(send_mu_) {
    {
      // On a stream that already ended the half-close reports failure,
      // which is expected and not logged.
      core::MutexLock lk(send_mu_);
      closed_ = true;
      (void)rw_->WritesDone();
    }
    const grpc::Status st = rw_->Finish();
    registration_.reset();
    if (st.ok()) return core::Error("驱动管理结束了该流");
    return FromGrpc(st);
  }

 private:
  RequestStream() = default;

  grpc::ClientContext cc_;
  CallRegistration registration_;  // declared after cc_: ends before it
  // Reads come from one thread without the lock; writes and the half-close
  // take send_mu_.
  std::unique_ptr<grpc::ClientReaderWriter<W, R>> rw_;
  core::Mutex send_mu_;
  bool closed_ GUARDED_BY(send_mu_) = false;
};

}  // namespace sdk
