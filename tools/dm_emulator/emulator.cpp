/*
 * Runs a gRPC server that plays the platform's side of the driver connection and records what the
 * driver sends. Each open stream has a server thread that registers a slot under the method's
 * name, then reads replies until the stream ends. A request takes a fresh identifier, goes out
 * through that slot, and its reply is stored under the same identifier for a waiting caller. Unary
 * calls are recorded and answered with preset replies. One mutex guards the shared records, and
 * one condition variable wakes the waiters when they change.
 */
#include "dm_emulator/emulator.h"

#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <grpcpp/grpcpp.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "core/assign_or_return.h"
#include "driver/driver.grpc.pb.h"

namespace dm {

using google::protobuf::Message;

// Serves as the gRPC service and holds the state behind Emulator. gRPC runs the handlers on its
// own threads while the user's threads call Send and the accessors.
struct Emulator::Impl final : public driver::DriverService::Service {
  // One open stream: how to write a request down it and how to end it.
  struct Slot {
    // Borrowed from the running call. Serve removes its slot under mu before it returns, so the
    // pointer may be used only while mu is held.
    grpc::ServerContext* ctx = nullptr;
    // Hides the stream's message type, so that slots of different streams fit in one map.
    std::function<bool(const Message&)> write;
  };

  // Guards the records and settings below. The identifier counter is atomic, and onEvent, server
  // and port are set up before requests are served.
  mutable std::mutex mu;
  // Shared by waiters with different conditions, so a change must notify all of them, and each
  // checks its own condition again.
  mutable std::condition_variable cv;
  std::map<std::string, Slot> slots;
  // Kept after a stream closes, so the metadata of the last opening can still be read.
  std::map<std::string, std::map<std::string, std::string>> headers;
  std::map<std::string, std::string> replies;
  std::vector<std::string> replyOrder;
  std::vector<Call> calls;
  int healthChecks = 0;
  bool healthHold = false;
  int healthCancelled = 0;
  bool stopping = false;
  // Counts openings and is never lowered, whereas the size of slots falls when a stream closes.
  int opens = 0;
  int healthStatus = 1;
  bool healthFail = false;
  std::vector<std::pair<int, std::string>> healthErrors;
  struct UnaryReply {
    bool status = true;
    std::string info;
    std::string result = "{}";
  };
  std::map<std::string, UnaryReply> unary;
  std::atomic<int> nextId{0};
  // Points at the owner's on_event rather than copying it, so a callback assigned after Start is
  // still picked up.
  std::function<void(const std::string&)>* onEvent = nullptr;

  std::unique_ptr<grpc::Server> server;
  int port = 0;

  // Call it without holding mu, as the callers here do: the callback may query the emulator, which
  // locks mu again. Server threads can arrive here together, so the callback needs its own
  // locking.
  void Note(const std::string& line) {
    if (onEvent != nullptr && *onEvent) (*onEvent)(line);
  }

  // Serves one stream: keeps it writable while it lasts and records replies.
  template <class W, class R, class Get>
  grpc::Status Serve(const std::string& method, grpc::ServerContext* ctx, grpc::ServerReaderWriter<W, R>* rw,
                     Get replyOf) {
    // Shared ownership, because Send works on a copy of the write function that can outlive the
    // slot and this frame.
    auto writeMu = std::make_shared<std::mutex>();
    {
      std::lock_guard lk(mu);
      Slot s;
      s.ctx = ctx;
      s.write = [rw, writeMu](const Message& m) {
        std::lock_guard wl(*writeMu);
        // The cast is unchecked: whoever sends on this method must pass exactly the type W.
        return rw->Write(static_cast<const W&>(m));
      };
      // There is one slot per method name, so a second stream of the same method takes the place
      // of the first.
      slots[method] = std::move(s);
      auto& h = headers[method];
      h.clear();
      for (const auto& [k, v] : ctx->client_metadata()) {
        // The metadata strings are not null-terminated, so their sizes are passed. If a key is
        // repeated, the last value stays.
        h[std::string(k.data(), k.size())] = std::string(v.data(), v.size());
      }
      ++opens;
      cv.notify_all();
    }
    Note(fmt::format("stream open: {}", method));
    R reply;
    // Blocks until the driver sends a reply. It returns false when the driver ends its side or the
    // call is cancelled, which is how Stop and CloseStream end this loop.
    while (rw->Read(&reply)) {
      const auto [id, envelope] = replyOf(reply);
      {
        std::lock_guard lk(mu);
        replies[id] = envelope;
        // A second reply with the same identifier replaces the stored envelope but adds another
        // entry to the order.
        replyOrder.push_back(id);
        cv.notify_all();
      }
      Note(fmt::format("reply {} {}: {}", method, id, envelope));
      reply = R();
    }
    {
      std::lock_guard lk(mu);
      auto it = slots.find(method);
      // The context comparison keeps an older call from removing the slot of a newer stream that
      // has replaced it.
      if (it != slots.end() && it->second.ctx == ctx) slots.erase(it);
      cv.notify_all();
    }
    {
      // No write may be in progress when the call ends.
      std::lock_guard wl(*writeMu);
    }
    Note(fmt::format("stream closed: {}", method));
    return grpc::Status::OK;
  }

  // Returns the identifier as soon as the request is written; the reply is collected separately
  // with WaitReply. The message type must match the method, and setId exists because Message has
  // no common setter for the identifier.
  core::Result<std::string> Send(const std::string& method, Message& m,
                                 const std::function<void(Message&, const std::string&)>& setId) {
    // Numbers run across all streams, starting at "req-1", so replies need no method in their key.
    // A failed send uses up its number too.
    const std::string id = fmt::format("req-{}", ++nextId);
    setId(m, id);
    std::function<bool(const Message&)> write;
    {
      std::lock_guard lk(mu);
      auto it = slots.find(method);
      if (it == slots.end()) return core::Errorf("stream {} is not open", method);
      // Copied so that mu is free during the write. A write can block, and holding mu would stall
      // the readers and every waiter.
      write = it->second.write;
    }
    if (!write(m)) return core::Errorf("stream {} is closed", method);
    return id;
  }

  // --- unary methods ---
  grpc::Status Reply(const std::string& method, driver::Response* res) {
    std::lock_guard lk(mu);
    // A method without a preset gets success, code 200 and the result "{}". Testing count first
    // avoids adding an empty entry to the map.
    const UnaryReply r = unary.count(method) ? unary[method] : UnaryReply{};
    res->set_status(r.status);
    res->set_code(r.status ? 200 : 400);
    res->set_info(r.info);
    res->set_result(r.result);
    return grpc::Status::OK;
  }
  void Record(Call c) {
    // Reported before mu is taken, so the callback runs while this call is not yet in calls.
    Note(fmt::format("call {}: project={} data={}", c.method, c.project, c.data));
    std::lock_guard lk(mu);
    calls.push_back(std::move(c));
    cv.notify_all();
  }

  grpc::Status HealthCheck(grpc::ServerContext* ctx, const driver::HealthCheckRequest* req,
                           driver::HealthCheckResponse* res) override {
    std::unique_lock lk(mu);
    // Counted on arrival, before the hold below, so WaitHealthChecks can return while the check is
    // still unanswered.
    ++healthChecks;
    calls.push_back({"HealthCheck", req->projectid(), req->service() + "/" + req->driverid()});
    // Cancellation by the caller does not notify cv, so the loop below wakes every 10 ms to look
    // for it. The wait releases mu, which lets HoldHealth and Stop get in.
    cv.notify_all();
    // A held check answers only when released; the caller may give up first.
    while (healthHold && !stopping && !ctx->IsCancelled()) cv.wait_for(lk, std::chrono::milliseconds(10));
    if (ctx->IsCancelled()) {
      ++healthCancelled;
      cv.notify_all();
      return grpc::Status(grpc::StatusCode::CANCELLED, "cancelled by the caller");
    }
    // Read after the hold, so a verdict set while a check is held applies to that check. This
    // failure takes precedence over the status and the errors.
    if (healthFail) return grpc::Status(grpc::StatusCode::UNAVAILABLE, "health checks are failing");
    res->set_status(static_cast<driver::HealthCheckResponse::ServingStatus>(healthStatus));
    for (const auto& [code, message] : healthErrors) {
      driver::Error* e = res->add_errors();
      e->set_code(static_cast<driver::Error::ErrorCode>(code));
      e->set_message(message);
    }
    return grpc::Status::OK;
  }
  grpc::Status Event(grpc::ServerContext*, const driver::Request* req, driver::Response* res) override {
    Record({"Event", req->project(), req->data()});
    return Reply("Event", res);
  }
  grpc::Status CommandLog(grpc::ServerContext*, const driver::Request* req, driver::Response* res) override {
    Record({"CommandLog", req->project(), req->data()});
    return Reply("CommandLog", res);
  }
  grpc::Status UpdateTableData(grpc::ServerContext*, const driver::Request* req, driver::Response* res) override {
    Record({"UpdateTableData", req->project(), req->data()});
    return Reply("UpdateTableData", res);
  }
  grpc::Status FindTableData(grpc::ServerContext*, const driver::TableDataRequest* req,
                             driver::Response* res) override {
    Record({"FindTableData", req->projectid(), req->tableid() + "/" + req->tabledataid()});
    return Reply("FindTableData", res);
  }

  // --- streams ---
  grpc::Status SchemaStream(grpc::ServerContext* c,
                            grpc::ServerReaderWriter<driver::SchemaRequest, driver::SchemaResult>* rw) override {
    // The method name is the slot key and must equal the string given to Send. The lambda picks
    // the identifier and the envelope out of this stream's reply type.
    return Serve("SchemaStream", c, rw,
                 [](const driver::SchemaResult& r) { return std::pair(r.request(), r.message()); });
  }
  grpc::Status StartStream(grpc::ServerContext* c,
                           grpc::ServerReaderWriter<driver::StartRequest, driver::StartResult>* rw) override {
    return Serve("StartStream", c, rw,
                 [](const driver::StartResult& r) { return std::pair(r.request(), r.message()); });
  }
  grpc::Status RunStream(grpc::ServerContext* c,
                         grpc::ServerReaderWriter<driver::RunRequest, driver::RunResult>* rw) override {
    return Serve("RunStream", c, rw, [](const driver::RunResult& r) { return std::pair(r.request(), r.message()); });
  }
  grpc::Status WriteTagStream(grpc::ServerContext* c,
                              grpc::ServerReaderWriter<driver::RunRequest, driver::RunResult>* rw) override {
    // Uses the same message types as RunStream, so only the name keeps the two slots apart.
    return Serve("WriteTagStream", c, rw,
                 [](const driver::RunResult& r) { return std::pair(r.request(), r.message()); });
  }
  grpc::Status BatchRunStream(grpc::ServerContext* c,
                              grpc::ServerReaderWriter<driver::BatchRunRequest, driver::BatchRunResult>* rw) override {
    return Serve("BatchRunStream", c, rw,
                 [](const driver::BatchRunResult& r) { return std::pair(r.request(), r.message()); });
  }
  grpc::Status DebugStream(grpc::ServerContext* c,
                           grpc::ServerReaderWriter<driver::Debug, driver::Debug>* rw) override {
    // The same message type travels both ways here, and the envelope is in its data field.
    return Serve("DebugStream", c, rw, [](const driver::Debug& r) { return std::pair(r.request(), r.data()); });
  }
  grpc::Status HttpProxyStream(
      grpc::ServerContext* c,
      grpc::ServerReaderWriter<driver::HttpProxyRequest, driver::HttpProxyResult>* rw) override {
    return Serve("HttpProxyStream", c, rw,
                 [](const driver::HttpProxyResult& r) { return std::pair(r.request(), r.data()); });
  }
};

// The address stays valid because an Emulator is neither copied nor moved; only the pointer that
// owns it changes hands.
Emulator::Emulator(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) { impl_->onEvent = &on_event; }

// The server's threads use impl_ and on_event, so they must end before the members are destroyed.
Emulator::~Emulator() { Stop(); }

namespace {

// Only a failure to open is an error; an empty file gives an empty string.
core::Result<std::string> ReadPem(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return core::Errorf("cannot read {}", path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Without TLS settings the server speaks plain text. Files are read here, before the port is
// opened, so a bad path fails early.
core::Result<std::shared_ptr<grpc::ServerCredentials>> ServerCredentials(const ServerTls* tls) {
  if (tls == nullptr) return grpc::InsecureServerCredentials();
  ASSIGN_OR_RETURN(std::string cert, ReadPem(tls->cert));
  ASSIGN_OR_RETURN(std::string key, ReadPem(tls->key));
  grpc::SslServerCredentialsOptions o(tls->client_ca.empty()
                                          ? GRPC_SSL_DONT_REQUEST_CLIENT_CERTIFICATE
                                          : GRPC_SSL_REQUEST_AND_REQUIRE_CLIENT_CERTIFICATE_AND_VERIFY);
  if (!tls->client_ca.empty()) {
    ASSIGN_OR_RETURN(o.pem_root_certs, ReadPem(tls->client_ca));
  }
  // The pair takes the private key first and the certificate second.
  o.pem_key_cert_pairs.push_back({std::move(key), std::move(cert)});
  return grpc::SslServerCredentials(o);
}

}  // namespace

core::Result<std::unique_ptr<Emulator>> Emulator::Start(const std::string& address, const ServerTls* tls) {
  ASSIGN_OR_RETURN(const std::shared_ptr<grpc::ServerCredentials> creds, ServerCredentials(tls));
  // The whole emulator, `on_event` included, exists before the server's
  // threads start: a request handled at once finds it complete.
  std::unique_ptr<Emulator> emu(new Emulator(std::make_unique<Impl>()));
  Impl* impl = emu->impl_.get();
  grpc::ServerBuilder b;
  // gRPC stores the bound port here during BuildAndStart, which is how a request for port 0 learns
  // its real number.
  b.AddListeningPort(address, creds, &impl->port);
  // The builder does not take ownership, so the Impl must outlive the server.
  b.RegisterService(impl);
  // 100 MiB each way, or 104857600 bytes; gRPC's default limit for received messages is only 4
  // MiB.
  b.SetMaxReceiveMessageSize(100 * 1048576);
  b.SetMaxSendMessageSize(100 * 1048576);
  impl->server = b.BuildAndStart();
  if (!impl->server || impl->port == 0) return core::Errorf("cannot listen on {}", address);
  return emu;
}

// May be called again, as the destructor does after an explicit Stop: the server is gone by then
// and the call returns at once.
void Emulator::Stop() {
  if (!impl_->server) return;
  {
    std::lock_guard lk(impl_->mu);
    // Lets held health checks go, which would otherwise keep their handlers running.
    impl_->stopping = true;
    impl_->cv.notify_all();
    // Makes the blocked Read in each Serve return false. Holding mu keeps the contexts alive,
    // since a handler has to remove its slot before it ends.
    for (auto& [name, slot] : impl_->slots) slot.ctx->TryCancel();
  }
  // Runs after mu is released, because the ending handlers need it. Calls still open after two
  // seconds are cancelled.
  impl_->server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(2));
  impl_->server->Wait();
  impl_->server.reset();
}

// Needs no lock: the port is fixed before Start returns.
int Emulator::port() const { return impl_->port; }

// Replaces the whole verdict under one lock, so a check cannot see half of it. Leaving out the
// errors or fail resets them.
void Emulator::SetHealth(int status, std::vector<std::pair<int, std::string>> errors, bool fail) {
  std::lock_guard lk(impl_->mu);
  impl_->healthStatus = status;
  impl_->healthErrors = std::move(errors);
  impl_->healthFail = fail;
}

void Emulator::SetUnaryReply(const std::string& method, bool status, const std::string& info,
                             const std::string& result) {
  std::lock_guard lk(impl_->mu);
  // Stays in force until set again. The name must be one that a handler passes to Reply, such as
  // "Event"; another name has no effect.
  impl_->unary[method] = {status, info, result};
}

core::Result<std::string> Emulator::Schema() {
  driver::SchemaRequest m;
  return impl_->Send("SchemaStream", m,
                     [](Message& x, const std::string& id) { static_cast<driver::SchemaRequest&>(x).set_request(id); });
}

core::Result<std::string> Emulator::StartDriver(const std::string& config) {
  driver::StartRequest m;
  m.set_config(config);
  return impl_->Send("StartStream", m,
                     [](Message& x, const std::string& id) { static_cast<driver::StartRequest&>(x).set_request(id); });
}

core::Result<std::string> Emulator::Run(const std::string& table, const std::string& id, const std::string& serialNo,
                                        const std::string& command, bool writeTag) {
  driver::RunRequest m;
  m.set_tableid(table);
  m.set_id(id);
  m.set_serialno(serialNo);
  m.set_command(command);
  // Both streams carry a RunRequest, so writeTag changes only the route.
  return impl_->Send(writeTag ? "WriteTagStream" : "RunStream", m,
                     [](Message& x, const std::string& rid) { static_cast<driver::RunRequest&>(x).set_request(rid); });
}

core::Result<std::string> Emulator::BatchRun(const std::string& table, const std::vector<std::string>& ids,
                                             const std::string& serialNo, const std::string& command) {
  driver::BatchRunRequest m;
  m.set_tableid(table);
  for (const auto& i : ids) m.add_id(i);
  m.set_serialno(serialNo);
  m.set_command(command);
  return impl_->Send("BatchRunStream", m, [](Message& x, const std::string& id) {
    static_cast<driver::BatchRunRequest&>(x).set_request(id);
  });
}

core::Result<std::string> Emulator::Debug(const std::string& data) {
  driver::Debug m;
  m.set_data(data);
  return impl_->Send("DebugStream", m,
                     [](Message& x, const std::string& id) { static_cast<driver::Debug&>(x).set_request(id); });
}

core::Result<std::string> Emulator::HttpProxy(const std::string& type, const std::string& headers,
                                              const std::string& data) {
  driver::HttpProxyRequest m;
  m.set_type(type);
  m.set_headers(headers);
  m.set_data(data);
  return impl_->Send("HttpProxyStream", m, [](Message& x, const std::string& id) {
    static_cast<driver::HttpProxyRequest&>(x).set_request(id);
  });
}

std::optional<std::string> Emulator::WaitReply(const std::string& request, std::chrono::milliseconds timeout) {
  std::unique_lock lk(impl_->mu);
  // A reply that came before this call is found at once. An identifier that gets no reply gives
  // nullopt after the timeout.
  if (!impl_->cv.wait_for(lk, timeout, [&] { return impl_->replies.count(request) > 0; })) return std::nullopt;
  // The entry is left in place, so the same reply can be fetched again.
  return impl_->replies[request];
}

std::vector<std::string> Emulator::ReplyOrder() const {
  std::lock_guard lk(impl_->mu);
  return impl_->replyOrder;
}

int Emulator::OpenStreams() const {
  std::lock_guard lk(impl_->mu);
  return static_cast<int>(impl_->slots.size());
}

bool Emulator::WaitStreams(int n, std::chrono::milliseconds timeout) const {
  std::unique_lock lk(impl_->mu);
  // Waits for exactly n, not at least n, so it can also wait for streams to close, with n = 0 for
  // all of them.
  return impl_->cv.wait_for(lk, timeout, [&] { return static_cast<int>(impl_->slots.size()) == n; });
}

int Emulator::StreamOpens() const {
  std::lock_guard lk(impl_->mu);
  return impl_->opens;
}

void Emulator::CloseStream(const std::string& method) {
  std::lock_guard lk(impl_->mu);
  auto it = impl_->slots.find(method);
  // Only cancels: Serve removes the slot on its own thread, so OpenStreams may count the stream a
  // moment longer.
  if (it != impl_->slots.end()) it->second.ctx->TryCancel();
}

std::map<std::string, std::string> Emulator::Headers(const std::string& method) const {
  std::lock_guard lk(impl_->mu);
  auto it = impl_->headers.find(method);
  return it == impl_->headers.end() ? std::map<std::string, std::string>{} : it->second;
}

std::vector<Call> Emulator::Calls() const {
  std::lock_guard lk(impl_->mu);
  return impl_->calls;
}

int Emulator::HealthChecks() const {
  std::lock_guard lk(impl_->mu);
  return impl_->healthChecks;
}

void Emulator::HoldHealth(bool hold) {
  std::lock_guard lk(impl_->mu);
  impl_->healthHold = hold;
  // Wakes held checks straight away rather than at their next 10 ms look.
  impl_->cv.notify_all();
}

bool Emulator::WaitHealthChecks(int n, std::chrono::milliseconds timeout) const {
  std::unique_lock lk(impl_->mu);
  return impl_->cv.wait_for(lk, timeout, [&] { return impl_->healthChecks >= n; });
}

bool Emulator::WaitHealthCancelled(int n, std::chrono::milliseconds timeout) const {
  std::unique_lock lk(impl_->mu);
  return impl_->cv.wait_for(lk, timeout, [&] { return impl_->healthCancelled >= n; });
}

bool Emulator::WaitStreamOpens(int n, std::chrono::milliseconds timeout) const {
  std::unique_lock lk(impl_->mu);
  // Counts from the start, so to wait for a reopening, ask for more than the present total: after
  // seven openings and one reopened stream it is 8, though seven are open.
  return impl_->cv.wait_for(lk, timeout, [&] { return impl_->opens >= n; });
}

}  // namespace dm
