#include "sdk/mq/rabbit.h"

#include "sdk/mq/callback_run.h"
#include "sdk/mq/refusal.h"

#include <amqp.h>
#include <amqp_ssl_socket.h>
#include <amqp_tcp_socket.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <utility>

#include "core/assign_or_return.h"
#include "core/backoff.h"
#include "core/mutex.h"
#include "logger/logger.h"
#include "sdk/tls/probe.h"

namespace mq {

std::string PercentEncode(std::string_view s) {
  std::string out;
  for (const unsigned char c : s) {
    if (std::isalnum(c) != 0 || c == '-' || c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

std::string RabbitMQConfig::DNS() const {
  std::string uri = fmt::format("{}://{}:{}@{}:{}", Tls.Enable ? "amqps" : "amqp", PercentEncode(Username),
                                PercentEncode(Password), Host, Port);
  if (!VHost.empty()) uri += "/" + PercentEncode(VHost);
  return uri;
}

core::Context WithExchange(const core::Context& ctx, std::string exchange) {
  return ctx.With<ExchangeKey>(std::move(exchange));
}

core::Context WithQueue(const core::Context& ctx, std::string queue) { return ctx.With<QueueKey>(std::move(queue)); }

namespace {

constexpr int kHeartbeatSeconds = 10;
constexpr int kFrameMax = 131072;
constexpr amqp_channel_t kPublishChannel = 1;
constexpr auto kConnectTimeout = std::chrono::seconds(10);
constexpr auto kRpcTimeout = std::chrono::seconds(30);
constexpr auto kFirstRetry = std::chrono::seconds(1);
constexpr int kPollMs = 100;
// Publisher confirms: messages awaiting their confirmation at once.
constexpr size_t kConfirmWindow = 2000;
// Tag of a message published without the buffer: its outcome is nobody's.
constexpr uint64_t kUntracked = ~uint64_t{0};

const char kNotConnected[] = "RabbitMQ 未连接";

struct ConnDeleter {
  void operator()(amqp_connection_state_t c) const { amqp_destroy_connection(c); }
};
using ConnHandle = std::unique_ptr<amqp_connection_state_t_, ConnDeleter>;

amqp_bytes_t Bytes(std::string_view s) { return amqp_bytes_t{s.size(), const_cast<char*>(s.data())}; }
std::string Text(amqp_bytes_t b) { return std::string(static_cast<const char*>(b.bytes), b.len); }

timeval ToTimeval(std::chrono::seconds s) { return timeval{static_cast<time_t>(s.count()), 0}; }

core::Status LibraryError(int rc) { return core::Error(amqp_error_string2(rc)); }

// The error of a failed RPC. A close sent by the broker is acknowledged here,
// as the protocol asks; `connection_closed` tells the caller the connection is
// gone.
core::Status ReplyError(amqp_connection_state_t conn, amqp_channel_t channel, const amqp_rpc_reply_t& r,
                        bool* connection_closed = nullptr) {
  switch (r.reply_type) {
    case AMQP_RESPONSE_NORMAL:
      return core::Status::Ok();
    case AMQP_RESPONSE_NONE:
      if (connection_closed != nullptr) *connection_closed = true;
      return core::Error("AMQP reply missing");
    case AMQP_RESPONSE_LIBRARY_EXCEPTION:
      if (connection_closed != nullptr) *connection_closed = true;
      return LibraryError(r.library_error);
    case AMQP_RESPONSE_SERVER_EXCEPTION:
      break;
  }
  if (r.reply.id == AMQP_CONNECTION_CLOSE_METHOD) {
    const auto* m = static_cast<const amqp_connection_close_t*>(r.reply.decoded);
    auto st = core::Errorf("connection closed by the broker: {} {}", m->reply_code, Text(m->reply_text));
    amqp_connection_close_ok_t ok{};
    amqp_send_method(conn, 0, AMQP_CONNECTION_CLOSE_OK_METHOD, &ok);
    if (connection_closed != nullptr) *connection_closed = true;
    return st;
  }
  if (r.reply.id == AMQP_CHANNEL_CLOSE_METHOD) {
    const auto* m = static_cast<const amqp_channel_close_t*>(r.reply.decoded);
    auto st = core::Errorf("channel closed by the broker: {} {}", m->reply_code, Text(m->reply_text));
    amqp_channel_close_ok_t ok{};
    amqp_send_method(conn, channel, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok);
    return st;
  }
  return core::Errorf("unexpected AMQP method 0x{:08x}", r.reply.id);
}

bool IsSocketFailure(int rc) {
  return rc == AMQP_STATUS_SOCKET_ERROR || rc == AMQP_STATUS_CONNECTION_CLOSED || rc == AMQP_STATUS_SSL_ERROR ||
         rc == AMQP_STATUS_HEARTBEAT_TIMEOUT || rc == AMQP_STATUS_TIMEOUT || rc == AMQP_STATUS_TCP_ERROR ||
         rc == AMQP_STATUS_SOCKET_CLOSED;
}

// Names starting with "amq." are reserved by the broker: they may only be
// declared passively (they exist in every vhost).
bool Reserved(const std::string& exchange) { return exchange.rfind("amq.", 0) == 0; }

// One subscription's deliveries, handed to its handler in arrival order on a
// thread of its own.
class DeliveryQueue {
 public:
  DeliveryQueue(int n, Handler handler) : n_(n), handler_(std::move(handler)) {
    thread_ = std::thread([this] { Run(); });
  }
  ~DeliveryQueue() { Stop(); }

  void Push(std::string key, std::string body) {
    {
      core::MutexLock lk(mu_);
      if (stopped_) return;
      items_.emplace_back(std::move(key), std::move(body));
    }
    cv_.notify_one();
  }

  // Hands over what has arrived, then ends the thread.
  void Stop() {
    {
      core::MutexLock lk(mu_);
      stopped_ = true;
    }
    cv_.notify_one();
    if (!thread_.joinable()) return;
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();  // stopped from its own handler: the thread ends by itself
    } else {
      thread_.join();
    }
  }

 private:
  void Run() {
    core::MutexLock lk(mu_);
    for (;;) {
      cv_.wait(lk.Native(), [&]() REQUIRES(mu_) { return stopped_ || !items_.empty(); });
      if (items_.empty()) return;
      auto [key, body] = std::move(items_.front());
      items_.pop_front();
      lk.Unlock();
      try {
        handler_(key, SplitTopic(key, ".", n_), body);
      } catch (const std::exception& e) {
        logger::Errorf("RabbitMQ 消息处理错误: {}", e.what());
      }
      lk.Lock();
    }
  }

  const int n_;
  const Handler handler_;
  core::Mutex mu_;
  std::condition_variable cv_;
  std::deque<std::pair<std::string, std::string>> items_ GUARDED_BY(mu_);
  bool stopped_ GUARDED_BY(mu_) = false;
  std::thread thread_;
};

// The outcome of a confirmed message, reported once the connection's lock
// is released.
struct Outcome {
  uint64_t tag;
  bool acked;
  core::Status why;
  bool retry;
  bool maybe_delivered;
};

class RabbitTransport final : public MQ, public Acknowledging {
 public:
  RabbitTransport(RabbitMQConfig cfg, core::Duration reconnect_max, core::Clock& clock)
      : cfg_(std::move(cfg)), clock_(clock), backoff_(RetryPolicy(reconnect_max)) {
    if (cfg_.VHost.empty()) cfg_.VHost = "/";
  }
  ~RabbitTransport() override { Close(); }

  // The first connection; on success the connection thread takes over.
  core::Status Start() {
    ASSIGN_OR_RETURN(ConnHandle conn, Dial());
    {
      core::MutexLock lk(mu_);
      conn_ = std::move(conn);
      connected_ = true;
      next_delivery_ = 1;
    }
    OnConnected();
    io_ = std::thread([this] { Loop(); });
    return core::Status::Ok();
  }

  void Close() {
    if (closing_.exchange(true)) return;
    wake_.notify_all();
    if (io_.joinable()) io_.join();
    std::map<std::string, Sub> subs;
    {
      core::MutexLock lk(mu_);
      if (conn_ && connected_ && !broken_) {
        const amqp_rpc_reply_t r = amqp_connection_close(conn_.get(), AMQP_REPLY_SUCCESS);
        if (r.reply_type != AMQP_RESPONSE_NORMAL) {
          logger::Errorf("rabbitmq close error: {}", ReplyError(conn_.get(), 0, r).message());
        }
      }
      conn_.reset();
      connected_ = false;
      subs.swap(subs_);
      FailUnconfirmed(core::Error("RabbitMQ 连接已关闭"), true);
    }
    for (auto& [tag, sub] : subs) sub.queue->Stop();
    Report();
  }

  void Callback(std::shared_ptr<mq::Callback> cb) override {
    core::WriterLock lk(cb_lock_);
    callbacks_.push_back(std::move(cb));
  }

  core::Status Publish(const core::Context& ctx, const std::vector<std::string>& parts,
                       std::string_view payload) override {
    const std::string* exchange = ctx.Find<ExchangeKey>();
    if (exchange == nullptr && cfg_.Exchange.empty()) return core::Error("context exchange not found");
    return PublishTo(exchange != nullptr ? *exchange : cfg_.Exchange, parts, payload, kUntracked);
  }

  Acknowledging* Acks() override { return cfg_.Confirm ? this : nullptr; }
  size_t Window() const override { return kConfirmWindow; }
  void Listen(std::shared_ptr<DeliveryListener> listener) override {
    core::MutexLock lk(mu_);
    listener_ = std::move(listener);
  }
  // To the configured exchange, as the program's own messages go.
  core::Status Send(const std::vector<std::string>& parts, std::string_view payload, uint64_t tag) override {
    if (cfg_.Exchange.empty()) return core::Error("context exchange not found");
    return PublishTo(cfg_.Exchange, parts, payload, tag);
  }

  core::Status Consume(const core::Context& ctx, const std::vector<std::string>& parts, int n,
                       Handler handler) override {
    const std::string* queue = ctx.Find<QueueKey>();
    if (queue == nullptr && cfg_.Queue.empty()) return core::Error("context queue not found");
    const std::string* exchange = ctx.Find<ExchangeKey>();
    if (exchange == nullptr && cfg_.Exchange.empty()) return core::Error("context exchange not found");

    Sub sub;
    sub.queue_name = queue != nullptr ? *queue : cfg_.Queue;
    sub.exchange = exchange != nullptr ? *exchange : cfg_.Exchange;
    sub.key = JoinTopic(parts, ".");

    core::MutexLock lk(mu_);
    RETURN_IF_ERROR(Usable());
    if (subs_.count(sub.key) != 0) return core::Errorf("RabbitMQ 订阅已存在: {}", sub.key);
    sub.channel = TakeChannel();
    if (auto st = Subscribe(sub); !st.ok()) {
      free_channels_.push_back(sub.channel);
      return st;
    }
    sub.queue = std::make_shared<DeliveryQueue>(n, std::move(handler));
    subs_.emplace(sub.key, std::move(sub));
    return core::Status::Ok();
  }

  core::Status UnSubscription(const core::Context&, const std::vector<std::string>& parts) override {
    const std::string tag = JoinTopic(parts, ".");
    std::shared_ptr<DeliveryQueue> queue;
    core::Status result;
    {
      core::MutexLock lk(mu_);
      auto it = subs_.find(tag);
      if (it == subs_.end()) return core::Errorf("RabbitMQ 没有该订阅: {}", tag);
      Sub sub = std::move(it->second);
      subs_.erase(it);
      queue = sub.queue;
      if (auto st = Usable(); st.ok()) {
        // The cancel is not waited for; closing the channel then ends the
        // subscription for good and frees the channel number.
        amqp_basic_cancel_t cancel{};
        cancel.consumer_tag = Bytes(tag);
        cancel.nowait = 1;
        int rc = amqp_send_method(conn_.get(), sub.channel, AMQP_BASIC_CANCEL_METHOD, &cancel);
        if (rc != AMQP_STATUS_OK) {
          if (IsSocketFailure(rc)) broken_ = true;
          result = LibraryError(rc);
        } else {
          const amqp_rpc_reply_t r = amqp_channel_close(conn_.get(), sub.channel, AMQP_REPLY_SUCCESS);
          if (r.reply_type == AMQP_RESPONSE_NORMAL) {
            free_channels_.push_back(sub.channel);
          } else {
            bool gone = false;
            (void)ReplyError(conn_.get(), sub.channel, r, &gone);
            if (gone) broken_ = true;
          }
        }
      }
    }
    queue->Stop();
    return result;
  }

 private:
  struct Sub {
    std::string key;  // routing key and consumer tag
    std::string queue_name;
    std::string exchange;
    amqp_channel_t channel = 0;
    std::shared_ptr<DeliveryQueue> queue;
  };

  core::Status PublishTo(const std::string& target, const std::vector<std::string>& parts, std::string_view payload,
                         uint64_t tag) {
    const std::string key = JoinTopic(parts, ".");
    core::MutexLock lk(mu_);
    if (auto st = Usable(); !st.ok()) return Unavailable(st);
    if (!publish_open_) {
      if (auto st = OpenPublishChannel(); !st.ok()) return broken_ ? Unavailable(st) : st;
    }
    amqp_basic_properties_t props{};
    props._flags = AMQP_BASIC_CONTENT_TYPE_FLAG | AMQP_BASIC_DELIVERY_MODE_FLAG;
    props.content_type = amqp_cstring_bytes("text/plain");
    props.delivery_mode = 1;
    const int rc =
        amqp_basic_publish(conn_.get(), kPublishChannel, Bytes(target), Bytes(key), 0, 0, &props, Bytes(payload));
    if (rc != AMQP_STATUS_OK) {
      if (!IsSocketFailure(rc)) return LibraryError(rc);
      broken_ = true;
      return Unavailable(LibraryError(rc));
    }
    // In confirm mode the broker numbers the channel's messages from 1.
    if (cfg_.Confirm) unconfirmed_.emplace_back(next_delivery_++, tag);
    return core::Status::Ok();
  }

  // Reopens the publishing channel the broker closed (mu_ held).
  core::Status OpenPublishChannel() REQUIRES(mu_) {
    amqp_channel_open(conn_.get(), kPublishChannel);
    amqp_rpc_reply_t r = amqp_get_rpc_reply(conn_.get());
    if (r.reply_type != AMQP_RESPONSE_NORMAL) return Failed(kPublishChannel, r);
    if (cfg_.Confirm) {
      amqp_confirm_select(conn_.get(), kPublishChannel);
      r = amqp_get_rpc_reply(conn_.get());
      if (r.reply_type != AMQP_RESPONSE_NORMAL) return Failed(kPublishChannel, r);
      next_delivery_ = 1;
    }
    publish_open_ = true;
    return core::Status::Ok();
  }

  // The broker's answer for the publishing channel's messages up to
  // `delivery` (just that one unless `multiple`): confirmed, or refused for
  // now (a nack: sent again). (mu_ held)
  void Confirmed(uint64_t delivery, bool multiple, bool acked) REQUIRES(mu_) {
    const auto answer = [&](uint64_t tag) REQUIRES(mu_) {
      if (tag == kUntracked) return;
      if (acked) {
        outcomes_.push_back({tag, true, core::Status::Ok(), false, false});
      } else {
        outcomes_.push_back({tag, false, core::Error("RabbitMQ 拒收消息(nack)"), true, false});
      }
    };
    if (multiple) {
      while (!unconfirmed_.empty() && unconfirmed_.front().first <= delivery) {
        answer(unconfirmed_.front().second);
        unconfirmed_.pop_front();
      }
      return;
    }
    for (auto it = unconfirmed_.begin(); it != unconfirmed_.end(); ++it) {
      if (it->first == delivery) {
        answer(it->second);
        unconfirmed_.erase(it);
        return;
      }
    }
  }

  // No confirmation will come for the messages still unconfirmed: the
  // connection or the publishing channel ended (mu_ held). `retry`: the
  // connection was lost (they may be sent again); otherwise the broker
  // closed the channel over them.
  void FailUnconfirmed(const core::Status& why, bool retry) REQUIRES(mu_) {
    const core::Status failure = retry ? Unavailable(why) : why;
    for (const auto& [delivery, tag] : unconfirmed_) {
      if (tag != kUntracked) outcomes_.push_back({tag, false, failure, retry, true});
    }
    unconfirmed_.clear();
  }

  // Hands the collected outcomes to the listener (mu_ not held).
  void Report() EXCLUDES(mu_) {
    std::vector<Outcome> outcomes;
    std::shared_ptr<DeliveryListener> listener;
    {
      core::MutexLock lk(mu_);
      if (outcomes_.empty()) return;
      outcomes.swap(outcomes_);
      listener = listener_;
    }
    if (!listener) return;
    for (const Outcome& o : outcomes) {
      if (o.acked) {
        listener->Acked(o.tag);
      } else {
        listener->Failed(o.tag, o.why, o.retry, o.maybe_delivered);
      }
    }
  }

  // Whether operations may use the connection now (mu_ held).
  core::Status Usable() const REQUIRES(mu_) {
    if (!connected_ || broken_ || !conn_) return core::Error(kNotConnected);
    return core::Status::Ok();
  }

  // Turns a failed RPC into its error and notes a lost connection (mu_ held).
  core::Status Failed(amqp_channel_t channel, const amqp_rpc_reply_t& r) REQUIRES(mu_) {
    bool gone = false;
    auto st = ReplyError(conn_.get(), channel, r, &gone);
    if (gone) broken_ = true;
    if (channel == kPublishChannel) publish_open_ = false;
    return st;
  }

  amqp_channel_t TakeChannel() REQUIRES(mu_) {
    if (!free_channels_.empty()) {
      const amqp_channel_t c = free_channels_.back();
      free_channels_.pop_back();
      return c;
    }
    return next_channel_++;
  }

  // Opens the subscription's channel and declares, binds and starts the
  // consumer (mu_ held). On failure the channel is closed again.
  core::Status Subscribe(const Sub& s) REQUIRES(mu_) {
    amqp_connection_state_t c = conn_.get();
    amqp_channel_open(c, s.channel);
    amqp_rpc_reply_t r = amqp_get_rpc_reply(c);
    if (r.reply_type != AMQP_RESPONSE_NORMAL) return Failed(s.channel, r);
    bool channel_closed = false;
    auto step = [&](amqp_rpc_reply_t reply) REQUIRES(mu_) -> core::Status {
      if (reply.reply_type == AMQP_RESPONSE_NORMAL) return core::Status::Ok();
      channel_closed =
          reply.reply_type == AMQP_RESPONSE_SERVER_EXCEPTION && reply.reply.id == AMQP_CHANNEL_CLOSE_METHOD;
      return Failed(s.channel, reply);
    };
    amqp_queue_declare(c, s.channel, Bytes(s.queue_name), 0, 1, 0, 1, amqp_empty_table);
    core::Status st = step(amqp_get_rpc_reply(c));
    if (st.ok()) {
      const bool reserved = Reserved(s.exchange);
      amqp_exchange_declare(c, s.channel, Bytes(s.exchange), amqp_cstring_bytes("topic"), reserved ? 1 : 0, 1, 0, 0,
                            amqp_empty_table);
      st = step(amqp_get_rpc_reply(c));
    }
    if (st.ok()) {
      amqp_queue_bind(c, s.channel, Bytes(s.queue_name), Bytes(s.exchange), Bytes(s.key), amqp_empty_table);
      st = step(amqp_get_rpc_reply(c));
    }
    if (st.ok()) {
      amqp_basic_qos(c, s.channel, 0, 1, 0);
      st = step(amqp_get_rpc_reply(c));
    }
    if (st.ok()) {
      amqp_basic_consume(c, s.channel, Bytes(s.queue_name), Bytes(s.key), 0, 1, 0, amqp_empty_table);
      st = step(amqp_get_rpc_reply(c));
    }
    if (!st.ok() && !broken_ && !channel_closed) {
      // A failure that left the channel open: close it before its number is reused.
      amqp_channel_close(c, s.channel, AMQP_REPLY_SUCCESS);
    }
    return st;
  }

  // A failed login (the broker closes the connection on a refused user or
  // virtual host), in words that say which settings to check.
  core::Status LoginError(amqp_connection_state_t conn, const amqp_rpc_reply_t& r) const {
    uint16_t code = 0;
    std::string text;
    if (r.reply_type == AMQP_RESPONSE_SERVER_EXCEPTION && r.reply.id == AMQP_CONNECTION_CLOSE_METHOD) {
      const auto* m = static_cast<const amqp_connection_close_t*>(r.reply.decoded);
      code = m->reply_code;
      text = Text(m->reply_text);
    }
    core::Status st = ReplyError(conn, 0, r);
    if (code == 0 && r.reply_type != AMQP_RESPONSE_LIBRARY_EXCEPTION) return st;
    return core::Error(RabbitLoginText(code, text, st.message(), cfg_.Username, cfg_.VHost));
  }

  // The TLS socket of a connection (the files are read here, at each
  // connection, so replaced certificates take effect at the next one).
  core::Result<amqp_socket_t*> TlsSocket(amqp_connection_state_t conn) {
    const tls::Settings& t = cfg_.Tls;
    if (auto problems = tls::Check(t, "mq.rabbit.tls"); !problems.empty()) {
      return core::Error("RabbitMQ TLS 配置错误: " + problems.front());
    }
    amqp_socket_t* socket = amqp_ssl_socket_new(conn);
    if (socket == nullptr) return core::Error("AMQP TLS socket could not be created");
    auto* ctx = static_cast<SSL_CTX*>(amqp_ssl_socket_get_context(socket));
    if (t.CA.empty()) {
      SSL_CTX_set_default_verify_paths(ctx);  // the system's trust store
    } else if (amqp_ssl_socket_set_cacert(socket, t.CA.c_str()) != AMQP_STATUS_OK) {
      return core::Errorf("RabbitMQ TLS 配置错误: 'mq.rabbit.tls.ca': {}: not accepted by the client", t.CA);
    }
    if (!t.Cert.empty()) {
      if (!t.KeyPassword.empty()) amqp_ssl_socket_set_key_passwd(socket, t.KeyPassword.c_str());
      if (amqp_ssl_socket_set_key(socket, t.Cert.c_str(), t.Key.c_str()) != AMQP_STATUS_OK) {
        return core::Errorf("RabbitMQ TLS 配置错误: 'mq.rabbit.tls.cert': {}: not accepted by the client", t.Cert);
      }
    }
    // The name is checked by OpenSSL in the chain check (the client's own
    // host name check knows no IP addresses and no other name than the host).
    amqp_ssl_socket_set_verify_hostname(socket, 0);
    amqp_ssl_socket_set_verify_peer(socket, t.InsecureSkipVerify ? 0 : 1);
    if (!t.InsecureSkipVerify) {
      const std::string name = tls::NameToVerify(t, cfg_.Host);
      X509_VERIFY_PARAM* param = SSL_CTX_get0_param(ctx);
      if (tls::IsIpAddress(name)) {
        X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str());
      } else {
        X509_VERIFY_PARAM_set1_host(param, name.c_str(), 0);
      }
    }
    return socket;
  }

  // With TLS on, a failure to connect may be a refused handshake: a trial
  // handshake of our own says why.
  core::Status ExplainTls(core::Status st) {
    if (!cfg_.Tls.Enable) return st;
    const tls::Verdict v = tls::Probe(cfg_.Host, static_cast<int>(cfg_.Port), cfg_.Tls);
    if (v.kind != tls::Verdict::Kind::kRefused) return st;
    tls::CountRefusal("rabbit");
    tls_refused_ = true;
    return core::Errorf("RabbitMQ TLS 握手失败: {}:{}: {}", cfg_.Host, cfg_.Port, v.reason);
  }

  // Connects, logs in and declares the program's exchange.
  core::Result<ConnHandle> Dial() {
    ConnHandle conn(amqp_new_connection());
    if (!conn) return core::Error("AMQP connection could not be created");
    amqp_socket_t* socket = nullptr;
    if (cfg_.Tls.Enable) {
      ASSIGN_OR_RETURN(socket, TlsSocket(conn.get()));
    } else {
      socket = amqp_tcp_socket_new(conn.get());
    }
    if (socket == nullptr) return core::Error("AMQP socket could not be created");
    timeval connect = ToTimeval(kConnectTimeout);
    if (const int rc = amqp_socket_open_noblock(socket, cfg_.Host.c_str(), static_cast<int>(cfg_.Port), &connect);
        rc != AMQP_STATUS_OK) {
      return ExplainTls(LibraryError(rc));
    }
    // Requests are small frames answered one by one: no coalescing delay.
    const int one = 1;
    (void)setsockopt(amqp_socket_get_sockfd(socket), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    timeval handshake = ToTimeval(kConnectTimeout);
    amqp_set_handshake_timeout(conn.get(), &handshake);
    timeval rpc = ToTimeval(kRpcTimeout);
    amqp_set_rpc_timeout(conn.get(), &rpc);
    const amqp_rpc_reply_t login = amqp_login(conn.get(), cfg_.VHost.c_str(), 0, kFrameMax, kHeartbeatSeconds,
                                              AMQP_SASL_METHOD_PLAIN, cfg_.Username.c_str(), cfg_.Password.c_str());
    if (login.reply_type != AMQP_RESPONSE_NORMAL) {
      // A TLS 1.3 server refuses a client certificate only after the
      // handshake: the login is the first read to see it.
      if (login.reply_type == AMQP_RESPONSE_LIBRARY_EXCEPTION) return ExplainTls(LoginError(conn.get(), login));
      return LoginError(conn.get(), login);
    }
    amqp_channel_open(conn.get(), kPublishChannel);
    if (auto r = amqp_get_rpc_reply(conn.get()); r.reply_type != AMQP_RESPONSE_NORMAL) {
      return ReplyError(conn.get(), kPublishChannel, r);
    }
    if (cfg_.Confirm) {
      amqp_confirm_select(conn.get(), kPublishChannel);
      if (auto r = amqp_get_rpc_reply(conn.get()); r.reply_type != AMQP_RESPONSE_NORMAL) {
        return ReplyError(conn.get(), kPublishChannel, r);
      }
    }
    if (!cfg_.Exchange.empty()) {
      const bool reserved = Reserved(cfg_.Exchange);
      amqp_exchange_declare(conn.get(), kPublishChannel, Bytes(cfg_.Exchange), amqp_cstring_bytes("topic"),
                            reserved ? 1 : 0, 1, 0, 0, amqp_empty_table);
      if (auto r = amqp_get_rpc_reply(conn.get()); r.reply_type != AMQP_RESPONSE_NORMAL) {
        return ReplyError(conn.get(), kPublishChannel, r);
      }
    }
    return conn;
  }

  // Pauses between attempts to dial a lost broker: 1 s, doubling up to
  // `reconnect_max` (whole milliseconds, at least one), no jitter.
  static core::Backoff::Policy RetryPolicy(core::Duration reconnect_max) {
    const core::Duration longest = std::max<core::Duration>(
        std::chrono::duration_cast<std::chrono::milliseconds>(reconnect_max), std::chrono::milliseconds(1));
    return core::Backoff::Policy{std::min<core::Duration>(kFirstRetry, longest), longest, 2.0, 0.0};
  }

  // The connection thread: reads what the broker sends (deliveries, closes,
  // heartbeats) while connected, dials again after a loss.
  void Loop() {
    while (!closing_) {
      int fd = -1;
      core::Status lost;
      std::vector<std::shared_ptr<DeliveryQueue>> retired;
      bool connected = false;
      {
        core::MutexLock lk(mu_);
        if (connected_) {
          connected = true;
          lost = broken_ ? core::Error("writing to the connection failed") : Pump();
          if (!lost.ok()) {
            Drop();
          } else {
            fd = amqp_get_sockfd(conn_.get());
          }
        }
        retired.swap(retired_);
      }
      for (auto& q : retired) q->Stop();
      if (connected) {
        if (!lost.ok()) {
          OnLost(lost);
          Report();
          backoff_.Reset();
        } else {
          Report();
          pollfd p{fd, POLLIN, 0};
          (void)poll(&p, 1, kPollMs);
        }
        continue;
      }
      {
        core::MutexLock lk(wake_mu_);
        const auto until = clock_.Now() + backoff_.Next();
        if (clock_.WaitUntil(lk.Native(), wake_, until, [&] { return closing_.load(); })) return;
      }
      tls_refused_ = false;
      auto conn = Dial();
      if (!conn.ok()) {
        // Every failed attempt is logged, a repeated one at most once a
        // minute; a refused handshake, which waits for someone to fix a
        // certificate, at every attempt.
        if (tls_refused_) {
          logger::Warnf("RabbitMQ 重连失败: {}", conn.status().message());
        } else if (auto line = refusals_.Next(conn.status().message())) {
          logger::Warnf("RabbitMQ 重连失败: {}", *line);
        }
        continue;
      }
      {
        core::MutexLock lk(mu_);
        conn_ = std::move(*conn);
        connected_ = true;
        broken_ = false;
        publish_open_ = true;
        next_delivery_ = 1;
        Recover();
      }
      refusals_.Reset();
      OnConnected();
    }
  }

  // Handles every frame that has arrived (mu_ held); an error means the
  // connection is gone.
  core::Status Pump() REQUIRES(mu_) {
    amqp_connection_state_t c = conn_.get();
    for (;;) {
      amqp_frame_t f;
      timeval zero{0, 0};
      const int rc = amqp_simple_wait_frame_noblock(c, &f, &zero);
      if (rc == AMQP_STATUS_TIMEOUT) break;
      if (rc != AMQP_STATUS_OK) return LibraryError(rc);
      if (f.frame_type != AMQP_FRAME_METHOD) continue;
      switch (f.payload.method.id) {
        case AMQP_BASIC_DELIVER_METHOD: {
          const auto* d = static_cast<const amqp_basic_deliver_t*>(f.payload.method.decoded);
          std::string key = Text(d->routing_key);
          amqp_message_t msg;
          const amqp_rpc_reply_t r = amqp_read_message(c, f.channel, &msg, 0);
          if (r.reply_type != AMQP_RESPONSE_NORMAL) {
            bool gone = false;
            auto st = ReplyError(c, f.channel, r, &gone);
            if (gone) return st;
            logger::Errorf("RabbitMQ 接收消息错误: {}", st.message());
            break;
          }
          std::string body = Text(msg.body);
          amqp_destroy_message(&msg);
          for (auto& [tag, sub] : subs_) {
            if (sub.channel == f.channel) {
              sub.queue->Push(std::move(key), std::move(body));
              break;
            }
          }
          break;
        }
        case AMQP_CHANNEL_CLOSE_METHOD: {
          const auto* m = static_cast<const amqp_channel_close_t*>(f.payload.method.decoded);
          logger::Errorf("RabbitMQ 通道被关闭: {} {}", m->reply_code, Text(m->reply_text));
          amqp_channel_close_ok_t ok{};
          if (const int sent = amqp_send_method(c, f.channel, AMQP_CHANNEL_CLOSE_OK_METHOD, &ok);
              sent != AMQP_STATUS_OK) {
            return LibraryError(sent);
          }
          if (f.channel == kPublishChannel) {
            publish_open_ = false;
            FailUnconfirmed(core::Errorf("channel closed by the broker: {} {}", m->reply_code, Text(m->reply_text)),
                            false);
          } else {
            EndSub(f.channel, false);
          }
          break;
        }
        case AMQP_CONNECTION_CLOSE_METHOD: {
          const auto* m = static_cast<const amqp_connection_close_t*>(f.payload.method.decoded);
          auto st = core::Errorf("connection closed by the broker: {} {}", m->reply_code, Text(m->reply_text));
          amqp_connection_close_ok_t ok{};
          amqp_send_method(c, 0, AMQP_CONNECTION_CLOSE_OK_METHOD, &ok);
          return st;
        }
        case AMQP_BASIC_ACK_METHOD: {
          const auto* m = static_cast<const amqp_basic_ack_t*>(f.payload.method.decoded);
          if (f.channel == kPublishChannel) Confirmed(m->delivery_tag, m->multiple != 0, true);
          break;
        }
        case AMQP_BASIC_NACK_METHOD: {
          const auto* m = static_cast<const amqp_basic_nack_t*>(f.payload.method.decoded);
          if (f.channel == kPublishChannel) Confirmed(m->delivery_tag, m->multiple != 0, false);
          break;
        }
        case AMQP_BASIC_CANCEL_METHOD: {
          // The broker ended a consumer (its queue was deleted, say).
          const auto* m = static_cast<const amqp_basic_cancel_t*>(f.payload.method.decoded);
          logger::Errorf("RabbitMQ 订阅被取消: {}", Text(m->consumer_tag));
          EndSub(f.channel, true);
          break;
        }
        default:
          break;  // late replies to requests that did not wait
      }
    }
    amqp_maybe_release_buffers(conn_.get());
    return core::Status::Ok();
  }

  // Forgets the subscription on `channel` (mu_ held); its delivery thread is
  // stopped by the connection thread once the lock is released.
  void EndSub(amqp_channel_t channel, bool close_channel) REQUIRES(mu_) {
    for (auto it = subs_.begin(); it != subs_.end(); ++it) {
      if (it->second.channel != channel) continue;
      retired_.push_back(it->second.queue);
      subs_.erase(it);
      if (close_channel) {
        const amqp_rpc_reply_t r = amqp_channel_close(conn_.get(), channel, AMQP_REPLY_SUCCESS);
        if (r.reply_type != AMQP_RESPONSE_NORMAL) {
          bool gone = false;
          (void)ReplyError(conn_.get(), channel, r, &gone);
          if (gone) broken_ = true;
          return;
        }
      }
      free_channels_.push_back(channel);
      return;
    }
  }

  // Renews every subscription on a new connection (mu_ held).
  void Recover() REQUIRES(mu_) {
    free_channels_.clear();
    next_channel_ = kPublishChannel + 1;
    for (auto it = subs_.begin(); it != subs_.end();) {
      it->second.channel = TakeChannel();
      if (auto st = Subscribe(it->second); !st.ok()) {
        logger::Errorf("RabbitMQ 恢复订阅错误: {}: {}", it->first, st.message());
        free_channels_.push_back(it->second.channel);
        retired_.push_back(it->second.queue);
        it = subs_.erase(it);
      } else {
        ++it;
      }
    }
  }

  // Releases a lost connection (mu_ held).
  void Drop() REQUIRES(mu_) {
    FailUnconfirmed(core::Error("connection lost"), true);
    conn_.reset();
    connected_ = false;
    broken_ = false;
    publish_open_ = false;
  }

  void OnConnected() {
    logger::Infof("RabbitMQ 已连接");
    if (cfg_.Tls.Enable && cfg_.Tls.InsecureSkipVerify) {
      logger::Warnf("RabbitMQ TLS: 未校验 {}:{} 的证书 (mq.rabbit.tls.insecureSkipVerify), 任何人都可冒充该服务器",
                    cfg_.Host, cfg_.Port);
    }
    core::WriterLock lk(cb_lock_);
    for (const auto& cb : callbacks_) RunCallback("connect callback err, ", [&] { return cb->Connect(*this); });
  }

  void OnLost(const core::Status& cause) {
    logger::Errorf("RabbitMQ 连接断开: {}", cause.message());
    core::WriterLock lk(cb_lock_);
    for (const auto& cb : callbacks_) {
      RunCallback("lost callback err, ", [&] { return cb->LostBecause(*this, cause); });
    }
  }

  RabbitMQConfig cfg_;
  core::Clock& clock_;
  core::Backoff backoff_;        // the connection thread's only
  RefusalLog refusals_{clock_};  // the connection thread's only
  bool tls_refused_ = false;     // the last Dial failed a handshake; set by Dial's thread only
  core::Mutex mu_;               // the connection and everything below it
  ConnHandle conn_ GUARDED_BY(mu_);
  bool connected_ GUARDED_BY(mu_) = false;
  bool broken_ GUARDED_BY(mu_) = false;  // a write failed: the connection thread drops the connection
  bool publish_open_ GUARDED_BY(mu_) = true;
  // Confirm mode: the publishing channel's next delivery number, and the
  // messages awaiting their confirmation (delivery number, tag) in order.
  uint64_t next_delivery_ GUARDED_BY(mu_) = 1;
  std::deque<std::pair<uint64_t, uint64_t>> unconfirmed_ GUARDED_BY(mu_);
  std::vector<Outcome> outcomes_ GUARDED_BY(mu_);  // to be reported once mu_ is released
  std::shared_ptr<DeliveryListener> listener_ GUARDED_BY(mu_);
  std::map<std::string, Sub> subs_ GUARDED_BY(mu_);                      // by consumer tag
  std::vector<std::shared_ptr<DeliveryQueue>> retired_ GUARDED_BY(mu_);  // to be stopped outside mu_
  std::vector<amqp_channel_t> free_channels_ GUARDED_BY(mu_);
  amqp_channel_t next_channel_ GUARDED_BY(mu_) = kPublishChannel + 1;
  core::SharedMutex cb_lock_;
  std::vector<std::shared_ptr<mq::Callback>> callbacks_ GUARDED_BY(cb_lock_);
  std::atomic<bool> closing_{false};
  core::Mutex wake_mu_;  // with wake_: ends the pause between dials early
  std::condition_variable wake_;
  std::thread io_;
};

}  // namespace

core::Result<Connection> NewRabbitClient(const RabbitMQConfig& cfg, core::Duration reconnect_max, core::Clock& clock) {
  auto t = std::make_shared<RabbitTransport>(cfg, reconnect_max, clock);
  if (auto st = t->Start(); !st.ok()) return core::Wrapf(st, "创建AMQP客户端错误: ");
  Connection c;
  c.mq = t;
  c.close = [t] { t->Close(); };
  return c;
}

}  // namespace mq
