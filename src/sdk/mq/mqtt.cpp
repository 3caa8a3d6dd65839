#include "sdk/mq/mqtt.h"

#include "sdk/mq/callback_run.h"
#include "sdk/mq/refusal.h"

#include <MQTTClient.h>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "core/backoff.h"
#include "core/mutex.h"
#include "logger/logger.h"
#include "sdk/tls/probe.h"

namespace mq {
namespace {

constexpr int kConnectTimeoutSeconds = 20;
constexpr int kKeepAliveSeconds = 60;
constexpr int kCloseQuiesceMs = 250;
constexpr core::Duration kFirstRetry = std::chrono::milliseconds(500);
// A publish that cannot be handed to the connection for this long breaks the
// connection (a broker that stopped reading without closing it).
constexpr core::Duration kPublishDeadline = std::chrono::seconds(30);
// How often the reconnecting thread looks at the publishes in flight.
constexpr core::Duration kPublishCheck = std::chrono::seconds(5);
constexpr const char* kPublishBrokenText = "publish was broken by timeout";
// The longest Close waits for the library's callbacks to end.
constexpr auto kCallbacksDrain = std::chrono::seconds(5);
// QoS 1: messages awaiting the broker's acknowledgement at once (the buffer's
// window), and the client library's own bound on them (which also counts
// publishes made without the buffer).
constexpr size_t kAckWindow = 2000;
constexpr int kClientInflight = 4096;

// The client library's error for a return code.
core::Status ClientError(int rc) {
  const char* text = MQTTClient_strerror(rc);
  return core::Errorf("MQTT error [{}]: {}", rc, text != nullptr ? text : "unknown error");
}

struct ClientDeleter {
  void operator()(MQTTClient* c) const {
    if (c != nullptr && *c != nullptr) MQTTClient_destroy(c);
    delete c;
  }
};
using ClientHandle = std::unique_ptr<MQTTClient, ClientDeleter>;

// The transport on the client library's synchronous client: a publish is
// written to the socket on the calling thread (under the library's lock), so
// a data message costs no thread hand-over. Incoming messages and the loss
// of the connection are reported on the library's background thread; a
// reconnecting thread of ours dials again after a loss (after about 0.5 s,
// doubling up to the configured cap, with jitter), as the library does not.
// While the connection is down a publish fails with an Unavailable error.
// The same thread watches the publishes in flight: when none has finished for
// 30 s while one waits (the broker stopped reading without closing the
// connection), it treats the connection as lost and disconnects, which ends
// the waiting publishes.
//
// With QoS 1 a tracked message (Send) is written like any publish; the
// library reports the broker's acknowledgement of its packet identifier on
// its background thread, and the identifier is mapped back to the message's
// tag. The session is clean, so a message not acknowledged when the
// connection ends is never acknowledged: every such message is reported
// failed (maybe delivered) when the loss is noticed, before the reconnection.
class MqttTransport final : public MQ, public Acknowledging {
 public:
  ~MqttTransport() override {
    Close();
    client_.reset();  // joins the library's thread before the members go
  }

  // Pauses between attempts: 0.5 s doubling up to `reconnect_max`, each
  // shortened by up to half at random, measured on `clock`.
  // `watch_clock` times the watch over stuck publishes.
  MqttTransport(core::Duration reconnect_max, core::Clock& clock, core::Clock& watch_clock)
      : clock_(clock),
        watch_clock_(watch_clock),
        backoff_(core::Backoff::Policy{kFirstRetry, reconnect_max, 2.0, 0.5}) {}

  core::Status Create(const MQTTConfig& cfg) {
    username_ = cfg.Username;
    password_ = cfg.Password;
    address_ = cfg.DNS();
    if (cfg.QoS > 1) return core::Errorf("'mq.mqtt.qos' should be 0 or 1: {} is neither", cfg.QoS);
    qos_ = static_cast<int>(cfg.QoS);
    host_ = cfg.Host;
    port_ = static_cast<int>(cfg.Port);
    tls_ = cfg.Tls;
    client_.reset(new MQTTClient(nullptr));
    int rc = MQTTClient_create(client_.get(), cfg.DNS().c_str(), "", MQTTCLIENT_PERSISTENCE_NONE, nullptr);
    if (rc != MQTTCLIENT_SUCCESS) return ClientError(rc);
    rc = MQTTClient_setCallbacks(*client_, this, &MqttTransport::LostThunk, &MqttTransport::ArrivedThunk,
                                 &MqttTransport::DeliveredThunk);
    if (rc != MQTTCLIENT_SUCCESS) return ClientError(rc);
    return core::Status::Ok();
  }

  core::Status Connect() {
    if (const Dialled d = Dial(); d.rc != MQTTCLIENT_SUCCESS) return DialError(d);
    {
      core::MutexLock lk(state_mu_);
      state_ = State::kConnected;
    }
    reconnector_ = std::thread([this] { Reconnect(); });
    OnConnected();
    return core::Status::Ok();
  }

  void Close() {
    State was = State::kNew;
    uint64_t losts = 0;
    {
      core::MutexLock lk(state_mu_);
      if (state_ == State::kClosed) return;
      was = state_;
      state_ = State::kClosed;
    }
    {
      core::MutexLock lk(calls_mu_);
      losts = losts_;
    }
    state_cv_.notify_all();
    if (reconnector_.joinable()) reconnector_.join();
    int rc = MQTTCLIENT_SUCCESS;
    {
      core::MutexLock lk(client_mu_);
      if (client_ && *client_ != nullptr) rc = MQTTClient_disconnect(*client_, kCloseQuiesceMs);
    }
    // The library calls the callbacks without holding anything that its
    // disconnect waits for: one may still be running on its thread. And a
    // connection it found broken while we still counted it up (its
    // disconnect says it was not connected) has its lost callback on a
    // thread the library started for it, which may not have run yet. Both
    // must be over before the transport goes.
    const bool lost_due = was == State::kConnected && rc == MQTTCLIENT_DISCONNECTED;
    {
      core::MutexLock lk(calls_mu_);
      if (!in_callback) {
        calls_cv_.wait_for(lk.Native(), kCallbacksDrain,
                           [&]() REQUIRES(calls_mu_) { return calls_ == 0 && (!lost_due || losts_ != losts); });
      }
    }
    FailUnacknowledged(core::Error("MQTT 连接已关闭"));
  }

  void Callback(std::shared_ptr<mq::Callback> cb) override {
    core::WriterLock lk(lock_);
    callbacks_.push_back(std::move(cb));
  }

  core::Status Publish(const core::Context&, const std::vector<std::string>& parts, std::string_view payload) override {
    const std::string topic = JoinTopic(parts, "/");
    if (qos_ == 1) return PublishQos1(topic, payload, kUntracked);
    const uint64_t breaks = breaks_.load(std::memory_order_acquire);
    started_.fetch_add(1, std::memory_order_relaxed);
    const int rc =
        MQTTClient_publish(*client_, topic.c_str(), static_cast<int>(payload.size()), payload.data(), 0, 0, nullptr);
    finished_.fetch_add(1, std::memory_order_relaxed);
    return PublishResult(rc, breaks);
  }

  Acknowledging* Acks() override { return qos_ == 1 ? this : nullptr; }
  size_t Window() const override { return kAckWindow; }
  void Listen(std::shared_ptr<DeliveryListener> listener) override {
    core::MutexLock lk(acks_mu_);
    listener_ = std::move(listener);
  }
  core::Status Send(const std::vector<std::string>& parts, std::string_view payload, uint64_t tag) override {
    return PublishQos1(JoinTopic(parts, "/"), payload, tag);
  }

  core::Status Consume(const core::Context&, const std::vector<std::string>& parts, int n, Handler handler) override {
    std::string filter = JoinTopic(parts, "/");
    {
      core::MutexLock lk(subs_mu_);
      subs_.push_back({filter, n, std::make_shared<Handler>(std::move(handler))});
    }
    const int rc = MQTTClient_subscribe(*client_, filter.c_str(), 0);
    if (rc != MQTTCLIENT_SUCCESS) {
      RemoveSub(filter);
      return ClientError(rc);
    }
    return core::Status::Ok();
  }

  core::Status UnSubscription(const core::Context&, const std::vector<std::string>& parts) override {
    const std::string filter = JoinTopic(parts, "/");
    const int rc = MQTTClient_unsubscribe(*client_, filter.c_str());
    if (rc != MQTTCLIENT_SUCCESS) return ClientError(rc);
    RemoveSub(filter);
    return core::Status::Ok();
  }

 private:
  enum class State { kNew, kConnected, kReconnecting, kClosed };

  // What a failed connect means (a broker's refusal spelt out).
  std::string ConnectText(int rc) const {
    const char* text = MQTTClient_strerror(rc);
    return MqttConnectText(rc, text != nullptr ? text : "unknown error", address_);
  }
  struct Sub {
    std::string filter;
    int n;
    std::shared_ptr<Handler> handler;
  };

  State CurrentState() {
    core::MutexLock lk(state_mu_);
    return state_;
  }

  // The outcome of one dial: the client's code, and with TLS on, why the
  // settings or the handshake failed (empty when neither did).
  struct Dialled {
    int rc = MQTTCLIENT_SUCCESS;
    std::string tls_problem;
  };

  Dialled Dial() {
    MQTTClient_connectOptions opts = MQTTClient_connectOptions_initializer;
    opts.MQTTVersion = MQTTVERSION_3_1_1;
    opts.cleansession = 1;
    opts.keepAliveInterval = kKeepAliveSeconds;
    opts.connectTimeout = kConnectTimeoutSeconds;
    opts.username = username_.c_str();
    opts.password = password_.c_str();
    opts.maxInflightMessages = kClientInflight;
    MQTTClient_SSLOptions ssl = MQTTClient_SSLOptions_initializer;
    if (tls_.Enable) {
      // The client reads the files at each connection: replaced certificates
      // and keys take effect at the next reconnection. They are checked
      // first, so that a bad replacement is named as such.
      if (auto problems = tls::Check(tls_, "mq.mqtt.tls"); !problems.empty()) {
        return {MQTTCLIENT_FAILURE, "MQTT TLS 配置错误: " + problems.front()};
      }
      ssl.trustStore = tls_.CA.empty() ? nullptr : tls_.CA.c_str();  // none: the system's trust store
      ssl.keyStore = tls_.Cert.empty() ? nullptr : tls_.Cert.c_str();
      ssl.privateKey = tls_.Key.empty() ? nullptr : tls_.Key.c_str();
      ssl.privateKeyPassword = tls_.KeyPassword.empty() ? nullptr : tls_.KeyPassword.c_str();
      ssl.enableServerCertAuth = tls_.InsecureSkipVerify ? 0 : 1;
      ssl.verify = tls_.InsecureSkipVerify ? 0 : 1;  // the broker's name, as dialled
      opts.ssl = &ssl;
    }
    Dialled d;
    {
      core::MutexLock lk(client_mu_);
      d.rc = MQTTClient_connect(*client_, &opts);
    }
    // The client tells a failed handshake only as a failure: a trial
    // handshake of our own says why.
    if (tls_.Enable && d.rc < 0) {
      const tls::Verdict v = tls::Probe(host_, port_, tls_);
      if (v.kind == tls::Verdict::Kind::kRefused) {
        tls::CountRefusal("mqtt");
        d.tls_problem = fmt::format("MQTT TLS 握手失败: {}:{}: {}", host_, port_, v.reason);
      }
    }
    return d;
  }

  core::Status DialError(const Dialled& d) const {
    if (!d.tls_problem.empty()) return core::Error(d.tls_problem);
    return core::Error(ConnectText(d.rc));
  }

  // Dials again after each loss until the transport is closed; while
  // connected, watches for a publish that cannot get through.
  void Reconnect() {
    core::MutexLock lk(state_mu_);
    for (;;) {
      if (WatchPublishes(lk.Native())) {
        lk.Unlock();
        BreakConnection();
        lk.Lock();
      }
      if (state_ == State::kClosed) return;
      backoff_.Reset();
      while (state_ == State::kReconnecting) {
        const auto until = clock_.Now() + backoff_.Next();
        const auto closed = [&]() REQUIRES(state_mu_) { return state_ == State::kClosed; };
        if (clock_.WaitUntil(lk.Native(), state_cv_, until, closed)) return;
        lk.Unlock();
        const Dialled d = Dial();
        // Failed handshakes are logged at every attempt (other failures are
        // not: the broker is away, and the backlog says so).
        if (!d.tls_problem.empty()) logger::Errorf("{}", d.tls_problem);
        lk.Lock();
        if (d.rc != MQTTCLIENT_SUCCESS && d.tls_problem.empty()) {
          // Every failed attempt is logged, a repeated one at most once a minute.
          if (auto line = refusals_.Next(ConnectText(d.rc))) logger::Warnf("MQTT reconnection failed: {}", *line);
        }
        if (d.rc == MQTTCLIENT_SUCCESS && state_ == State::kReconnecting) {
          refusals_.Reset();
          state_ = State::kConnected;
          lk.Unlock();
          OnConnected();
          lk.Lock();
          break;
        }
      }
    }
  }

  // Returns once the state is no longer connected. Every kPublishCheck it
  // compares the publishes finished with the last look; when one has been in
  // flight without any finishing for kPublishDeadline, it marks the
  // connection lost and returns true: the caller breaks it.
  bool WatchPublishes(std::unique_lock<std::mutex>& lk) REQUIRES(state_mu_) {
    uint64_t seen = finished_.load(std::memory_order_relaxed);
    core::Clock::Steady::time_point since = watch_clock_.Now();
    const auto left = [&]() REQUIRES(state_mu_) { return state_ != State::kConnected; };
    while (state_ == State::kConnected) {
      if (watch_clock_.WaitUntil(lk, state_cv_, watch_clock_.Now() + kPublishCheck, left)) return false;
      const uint64_t finished = finished_.load(std::memory_order_relaxed);
      const uint64_t started = started_.load(std::memory_order_relaxed);
      const auto now = watch_clock_.Now();
      if (finished != seen || started == finished) {
        seen = finished;
        since = now;
      } else if (now - since >= kPublishDeadline) {
        state_ = State::kReconnecting;
        return true;
      }
    }
    return false;
  }

  // Ends a connection the broker stopped reading: the waiting publishes fail
  // with kPublishBrokenText, the lost callbacks run, and the reconnecting
  // thread (the caller) dials again.
  void BreakConnection() {
    breaks_.fetch_add(1, std::memory_order_release);
    logger::Errorf("MQTT Lost错误: {}", kPublishBrokenText);
    {
      const core::Status because = core::Error(kPublishBrokenText);
      core::WriterLock lk(lock_);
      for (const auto& cb : callbacks_) {
        RunCallback("lost callback err, ", [&] { return cb->LostBecause(*this, because); });
      }
    }
    {
      core::MutexLock lk(client_mu_);
      MQTTClient_disconnect(*client_, 0);
    }
    FailUnacknowledged(core::Error(kPublishBrokenText));
  }

  // Tag of a QoS 1 publish made without the buffer: its outcome is nobody's.
  static constexpr uint64_t kUntracked = ~uint64_t{0};

  // Publishes with QoS 1 and records the packet identifier under `tag`.
  core::Status PublishQos1(const std::string& topic, std::string_view payload, uint64_t tag) {
    // One at a time, so that an identifier the library hands out is recorded
    // before it can be handed out again.
    core::MutexLock send(send_mu_);
    uint64_t connection = 0;
    {
      core::MutexLock lk(acks_mu_);
      connection = connection_;
    }
    const uint64_t breaks = breaks_.load(std::memory_order_acquire);
    started_.fetch_add(1, std::memory_order_relaxed);
    MQTTClient_deliveryToken token = 0;
    const int rc =
        MQTTClient_publish(*client_, topic.c_str(), static_cast<int>(payload.size()), payload.data(), 1, 0, &token);
    finished_.fetch_add(1, std::memory_order_relaxed);
    if (rc != MQTTCLIENT_SUCCESS) return PublishResult(rc, breaks);
    std::shared_ptr<DeliveryListener> listener;
    bool acked = false;
    {
      core::MutexLock lk(acks_mu_);
      if (early_.erase(token) > 0) {
        acked = true;  // acknowledged before it was recorded
      } else if (connection == connection_) {
        unacked_.emplace(token, tag);
        return core::Status::Ok();
      }
      // Otherwise the connection it was written to has ended meanwhile: its
      // acknowledgement will not come.
      listener = listener_;
    }
    if (listener && tag != kUntracked) {
      if (acked) {
        listener->Acked(tag);
      } else {
        listener->Failed(tag, Unavailable(core::Error("connection lost")), true, true);
      }
    }
    return core::Status::Ok();
  }

  // The outcome of a publish call that returned `rc`.
  core::Status PublishResult(int rc, uint64_t breaks_before) {
    if (rc == MQTTCLIENT_SUCCESS) return core::Status::Ok();
    // Ended by the watchdog: the message was not handed over in time.
    if (breaks_.load(std::memory_order_acquire) != breaks_before) {
      return Unavailable(core::Error(kPublishBrokenText));
    }
    // Not connected (the connection is being re-established), or the write
    // failed on a connection that just broke, or too many messages await
    // their acknowledgement: the message was not sent, and may be sent once
    // the broker is back. A closed client reports the plain error.
    if ((rc == MQTTCLIENT_DISCONNECTED || rc == MQTTCLIENT_FAILURE || rc == MQTTCLIENT_MAX_MESSAGES_INFLIGHT) &&
        CurrentState() != State::kClosed) {
      return Unavailable(ClientError(rc));
    }
    return ClientError(rc);
  }

  // The connection ended: no message written to it will be acknowledged
  // now. Each one is reported failed, to be sent again.
  void FailUnacknowledged(const core::Status& why) {
    std::unordered_map<MQTTClient_deliveryToken, uint64_t> lost;
    std::shared_ptr<DeliveryListener> listener;
    {
      core::MutexLock lk(acks_mu_);
      ++connection_;
      lost.swap(unacked_);
      early_.clear();
      listener = listener_;
    }
    if (!listener) return;
    // In the order they were sent, so that they go back in order.
    std::vector<uint64_t> tags;
    tags.reserve(lost.size());
    for (const auto& [token, tag] : lost) {
      if (tag != kUntracked) tags.push_back(tag);
    }
    std::sort(tags.begin(), tags.end());
    const core::Status failure = Unavailable(why);
    for (const uint64_t tag : tags) listener->Failed(tag, failure, true, true);
  }

  // Counts a callback of the library's as running while it lives (Close
  // waits for none to run).
  class InCallback {
   public:
    explicit InCallback(MqttTransport& t, bool lost = false) : t_(t), lost_(lost) {
      core::MutexLock lk(t_.calls_mu_);
      ++t_.calls_;
      in_callback = true;
    }
    ~InCallback() {
      in_callback = false;
      // Notified under the lock: once it is released, Close may return and
      // the transport go.
      core::MutexLock lk(t_.calls_mu_);
      --t_.calls_;
      if (lost_) ++t_.losts_;
      t_.calls_cv_.notify_all();
    }
    InCallback(const InCallback&) = delete;
    InCallback& operator=(const InCallback&) = delete;

   private:
    MqttTransport& t_;
    const bool lost_;
  };

  static void DeliveredThunk(void* context, MQTTClient_deliveryToken token) {
    auto* self = static_cast<MqttTransport*>(context);
    InCallback running(*self);
    self->OnDelivered(token);
  }

  void OnDelivered(MQTTClient_deliveryToken token) {
    std::shared_ptr<DeliveryListener> listener;
    uint64_t tag = 0;
    {
      core::MutexLock lk(acks_mu_);
      auto it = unacked_.find(token);
      if (it == unacked_.end()) {
        // Acknowledged before the publishing thread recorded it: it looks here.
        early_.insert(token);
        return;
      }
      tag = it->second;
      unacked_.erase(it);
      listener = listener_;
    }
    if (listener && tag != kUntracked) listener->Acked(tag);
  }

  static void LostThunk(void* context, char* cause) {
    auto* self = static_cast<MqttTransport*>(context);
    InCallback running(*self, true);
    self->OnLost(cause != nullptr ? cause : "");
    if (cause != nullptr) MQTTClient_free(cause);
  }

  static int ArrivedThunk(void* context, char* topic_name, int topic_len, MQTTClient_message* m) {
    const std::string topic =
        topic_len > 0 ? std::string(topic_name, static_cast<size_t>(topic_len)) : std::string(topic_name);
    const std::string payload(static_cast<const char*>(m->payload), static_cast<size_t>(m->payloadlen));
    MQTTClient_freeMessage(&m);
    MQTTClient_free(topic_name);
    auto* self = static_cast<MqttTransport*>(context);
    InCallback running(*self);
    self->OnMessage(topic, payload);
    return 1;
  }

  void RemoveSub(const std::string& filter) {
    core::MutexLock lk(subs_mu_);
    std::erase_if(subs_, [&](const Sub& s) { return s.filter == filter; });
  }

  void OnConnected() {
    logger::Infof("MQTT 已连接");
    if (tls_.Enable && tls_.InsecureSkipVerify) {
      logger::Warnf("MQTT TLS: 未校验 {}:{} 的证书 (mq.mqtt.tls.insecureSkipVerify), 任何人都可冒充该服务器", host_,
                    port_);
    }
    core::WriterLock lk(lock_);
    for (const auto& cb : callbacks_) RunCallback("connect callback err, ", [&] { return cb->Connect(*this); });
  }

  void OnLost(const std::string& cause) {
    {
      core::MutexLock lk(state_mu_);
      if (state_ != State::kConnected) return;  // closing
      state_ = State::kReconnecting;
    }
    const std::string why = cause.empty() ? std::string("connection lost") : cause;
    logger::Errorf("MQTT Lost错误: {}", why);
    const core::Status because = core::Error(why);
    {
      core::WriterLock lk(lock_);
      for (const auto& cb : callbacks_) {
        RunCallback("lost callback err, ", [&] { return cb->LostBecause(*this, because); });
      }
    }
    FailUnacknowledged(because);
    state_cv_.notify_all();
  }

  void OnMessage(const std::string& topic, const std::string& payload) {
    std::vector<Sub> matched;
    {
      core::MutexLock lk(subs_mu_);
      for (const Sub& s : subs_) {
        if (TopicMatches(s.filter, topic)) matched.push_back(s);
      }
    }
    for (const Sub& s : matched) {
      try {
        (*s.handler)(topic, SplitTopic(topic, "/", s.n), payload);
      } catch (const std::exception& e) {
        logger::Errorf("MQTT 消息处理错误: {}", e.what());
      }
    }
  }

  std::string username_;
  std::string password_;
  std::string address_;
  std::string host_;
  int port_ = 0;
  tls::Settings tls_;
  core::SharedMutex lock_;  // held while callbacks run
  std::vector<std::shared_ptr<mq::Callback>> callbacks_ GUARDED_BY(lock_);
  core::Mutex subs_mu_;
  std::vector<Sub> subs_ GUARDED_BY(subs_mu_);
  core::Mutex state_mu_;
  std::condition_variable state_cv_;
  State state_ GUARDED_BY(state_mu_) = State::kNew;
  core::Mutex client_mu_;  // one dial or disconnect at a time
  // Publishes begun and ended, and connections broken for a stuck publish.
  std::atomic<uint64_t> started_{0};
  std::atomic<uint64_t> finished_{0};
  std::atomic<uint64_t> breaks_{0};
  int qos_ = 0;
  // Tracked QoS 1 messages: packet identifier -> tag while unacknowledged.
  core::Mutex send_mu_;  // one QoS 1 publish at a time (taken before acks_mu_)
  core::Mutex acks_mu_;
  std::shared_ptr<DeliveryListener> listener_ GUARDED_BY(acks_mu_);
  std::unordered_map<MQTTClient_deliveryToken, uint64_t> unacked_ GUARDED_BY(acks_mu_);
  std::unordered_set<MQTTClient_deliveryToken> early_ GUARDED_BY(acks_mu_);  // acknowledged before recorded
  uint64_t connection_ GUARDED_BY(acks_mu_) = 0;                             // counts ended connections
  // The library's callbacks running now, and lost callbacks run so far.
  core::Mutex calls_mu_;
  std::condition_variable calls_cv_;
  int calls_ GUARDED_BY(calls_mu_) = 0;
  uint64_t losts_ GUARDED_BY(calls_mu_) = 0;
  // Whether this thread is in one of the library's callbacks (of any client).
  static thread_local bool in_callback;
  std::thread reconnector_;
  core::Clock& clock_;
  core::Clock& watch_clock_;
  core::Backoff backoff_;        // used by the reconnecting thread only
  RefusalLog refusals_{clock_};  // used by the reconnecting thread only
  ClientHandle client_;
};

thread_local bool MqttTransport::in_callback = false;

}  // namespace

bool TopicMatches(std::string_view filter, std::string_view topic) {
  const auto f = SplitTopic(filter, "/", -1);
  const auto t = SplitTopic(topic, "/", -1);
  // Topics beginning with '$' are not matched by a leading wildcard.
  if (!topic.empty() && topic.front() == '$' && !f.empty() && (f[0] == "+" || f[0] == "#")) {
    return false;
  }
  size_t i = 0;
  for (; i < f.size(); ++i) {
    if (f[i] == "#") return true;
    if (i >= t.size()) return false;
    if (f[i] != "+" && f[i] != t[i]) return false;
  }
  return i == t.size();
}

core::Result<Connection> NewMQTTClient(const MQTTConfig& cfg, core::Duration reconnect_max, core::Clock& clock,
                                       core::Clock& watch_clock) {
  auto t = std::make_shared<MqttTransport>(reconnect_max, clock, watch_clock);
  if (auto st = t->Create(cfg); !st.ok()) return st;
  if (auto st = t->Connect(); !st.ok()) return st;
  Connection c;
  c.mq = t;
  c.close = [t] { t->Close(); };
  return c;
}

}  // namespace mq
