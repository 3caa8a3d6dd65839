#include "sdk/mq/kafka.h"

#include "sdk/mq/callback_run.h"

#include <fmt/format.h>
#include <librdkafka/rdkafka.h>

#include <atomic>
#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <utility>
#include <vector>

#include "core/assign_or_return.h"
#include "core/backoff.h"
#include "core/mutex.h"
#include "core/text.h"
#include "core/unique_handle.h"
#include "logger/logger.h"
#include "sdk/tls/probe.h"

namespace mq {
namespace {

using namespace std::chrono_literals;

constexpr const char* kDefaultVersion = "0.10.2.0";
constexpr auto kConnectWait = 10s;    // start-up: some broker must answer within this
constexpr auto kQueueFullWait = 5s;   // longest wait for room in the client's queue
constexpr auto kCloseFlushWait = 5s;  // queued messages' last chance at closing
constexpr auto kRenewalDelay = 1s;    // pause before a finished subscription's callbacks
constexpr int kPollMs = 100;
// Acknowledged sending: messages awaiting their acknowledgement at once, and
// how often a broker is looked for while none can be reached.
constexpr size_t kAckWindow = 10000;
constexpr auto kProbeEvery = 1s;
constexpr int kProbeWaitMs = 500;

// ---- owners of the client's handles ----

using KafkaHandle = core::UniqueHandle<rd_kafka_t, rd_kafka_destroy>;
using ConfHandle = core::UniqueHandle<rd_kafka_conf_t, rd_kafka_conf_destroy>;
using TopicConfHandle = core::UniqueHandle<rd_kafka_topic_conf_t, rd_kafka_topic_conf_destroy>;
using TopicHandle = core::UniqueHandle<rd_kafka_topic_t, rd_kafka_topic_destroy>;
using MessageHandle = core::UniqueHandle<rd_kafka_message_t, rd_kafka_message_destroy>;
using PartitionListHandle = core::UniqueHandle<rd_kafka_topic_partition_list_t, rd_kafka_topic_partition_list_destroy>;
using MetadataHandle = core::UniqueHandle<const rd_kafka_metadata_t, rd_kafka_metadata_destroy>;

core::Status ClientError(rd_kafka_resp_err_t err) { return core::Error(rd_kafka_err2str(err)); }

// Whether a delivery that failed with `err` may succeed when sent again: the
// brokers could not be reached or took too long, the partition's leader was
// moving, or the client gave the message back. Anything else (too large, not
// authorised, no such topic or partition, ...) is a refusal that sending again
// would not change.
bool Retriable(rd_kafka_resp_err_t err) {
  switch (err) {
    case RD_KAFKA_RESP_ERR__MSG_TIMED_OUT:
    case RD_KAFKA_RESP_ERR__TRANSPORT:
    case RD_KAFKA_RESP_ERR__ALL_BROKERS_DOWN:
    case RD_KAFKA_RESP_ERR__TIMED_OUT:
    case RD_KAFKA_RESP_ERR__TIMED_OUT_QUEUE:
    case RD_KAFKA_RESP_ERR__PURGE_QUEUE:
    case RD_KAFKA_RESP_ERR__PURGE_INFLIGHT:
    case RD_KAFKA_RESP_ERR__RESOLVE:
    case RD_KAFKA_RESP_ERR__WAIT_COORD:
    case RD_KAFKA_RESP_ERR_LEADER_NOT_AVAILABLE:
    case RD_KAFKA_RESP_ERR_NOT_LEADER_FOR_PARTITION:
    case RD_KAFKA_RESP_ERR_REQUEST_TIMED_OUT:
    case RD_KAFKA_RESP_ERR_BROKER_NOT_AVAILABLE:
    case RD_KAFKA_RESP_ERR_NETWORK_EXCEPTION:
    case RD_KAFKA_RESP_ERR_NOT_ENOUGH_REPLICAS:
    case RD_KAFKA_RESP_ERR_NOT_ENOUGH_REPLICAS_AFTER_APPEND:
    case RD_KAFKA_RESP_ERR_KAFKA_STORAGE_ERROR:
    case RD_KAFKA_RESP_ERR_FENCED_LEADER_EPOCH:
    case RD_KAFKA_RESP_ERR_UNKNOWN_LEADER_EPOCH:
    case RD_KAFKA_RESP_ERR_OFFSET_NOT_AVAILABLE:
      return true;
    default:
      return false;
  }
}

core::Status SetConf(rd_kafka_conf_t* c, const char* name, const std::string& value) {
  char err[512];
  if (rd_kafka_conf_set(c, name, value.c_str(), err, sizeof err) != RD_KAFKA_CONF_OK) {
    return core::Error(err);
  }
  return core::Status::Ok();
}

core::Status SetTopicConf(rd_kafka_topic_conf_t* c, const char* name, const std::string& value) {
  char err[512];
  if (rd_kafka_topic_conf_set(c, name, value.c_str(), err, sizeof err) != RD_KAFKA_CONF_OK) {
    return core::Error(err);
  }
  return core::Status::Ok();
}

// "[a b c]": a list of texts in its plain printed form.
std::string PartsText(const std::vector<std::string>& parts) { return fmt::format("[{}]", fmt::join(parts, " ")); }

// The client's own log lines, at the matching severity of ours.
void ClientLog(const rd_kafka_t*, int level, const char* fac, const char* buf) {
  if (level <= 3) {
    logger::Errorf("kafka客户端: {} {}", fac, buf);
  } else if (level == 4) {
    logger::Warnf("kafka客户端: {} {}", fac, buf);
  } else if (level <= 6) {
    logger::Infof("kafka客户端: {} {}", fac, buf);
  } else {
    logger::Debugf("kafka client: {} {}", fac, buf);
  }
}

int32_t ReferencePartitioner(const rd_kafka_topic_t*, const void* key, size_t keylen, int32_t partitions, void*,
                             void*) {
  if (key == nullptr) return ReferenceHashPartition("", partitions);
  return ReferenceHashPartition(std::string_view(static_cast<const char*>(key), keylen), partitions);
}

// Settings shared by the producer and every consumer.
core::Result<ConfHandle> BaseConf(const KafkaConfig& cfg, const std::string& servers, const std::string& version) {
  ConfHandle c(rd_kafka_conf_new());
  RETURN_IF_ERROR(SetConf(c.get(), "bootstrap.servers", servers));
  RETURN_IF_ERROR(SetConf(c.get(), "broker.version.fallback", version));
  if (!cfg.ClientID.empty()) RETURN_IF_ERROR(SetConf(c.get(), "client.id", cfg.ClientID));
  RETURN_IF_ERROR(SetConf(c.get(), "log.connection.close", "false"));
  for (const auto& [name, value] : KafkaSecurity(cfg)) {
    if (auto st = SetConf(c.get(), name.c_str(), value); !st.ok()) {
      // The client's text may quote the value, which may be a secret.
      const bool secret = name == "sasl.password" || name == "ssl.key.password";
      return secret ? core::Errorf("the client refuses {}", name) : st;
    }
  }
  rd_kafka_conf_set_log_cb(c.get(), &ClientLog);
  return c;
}

// Logs (and counts) a failed handshake or login reported by the client;
// returns the line's text, or "" for any other error.
std::string SecurityFailure(rd_kafka_resp_err_t err, const char* reason) {
  const std::string why = reason != nullptr ? reason : rd_kafka_err2str(err);
  if (err == RD_KAFKA_RESP_ERR__SSL) {
    tls::CountRefusal("kafka");
    std::string line = "Kafka TLS 握手失败: " + why;
    logger::Errorf("{}", line);
    return line;
  }
  if (err == RD_KAFKA_RESP_ERR__AUTHENTICATION) {
    std::string line = "Kafka SASL 认证失败: " + why;
    logger::Errorf("{}", line);
    return line;
  }
  return "";
}

class KafkaTransport;

// One consumer-group member on one topic, filtered by the subscription's
// pattern; owned by the transport, run by a thread of its own.
class Subscription {
 public:
  Subscription(KafkaTransport* owner, std::vector<std::string> parts, int n, Handler handler, core::Context ctx,
               core::Context::StopFn cancel)
      : owner_(owner),
        parts_(std::move(parts)),
        pattern_(JoinTopic(parts_, "/")),
        n_(n),
        handler_(std::move(handler)),
        ctx_(std::move(ctx)),
        cancel_(std::move(cancel)) {}

  ~Subscription() {
    cancel_();
    if (thread_.joinable()) thread_.join();
  }

  core::Status Create(const KafkaConfig& cfg, const std::string& servers, const std::string& version) {
    ASSIGN_OR_RETURN(ConfHandle conf, BaseConf(cfg, servers, version));
    rd_kafka_conf_t* c = conf.get();
    RETURN_IF_ERROR(SetConf(c, "group.id", cfg.GroupID));
    RETURN_IF_ERROR(SetConf(c, "enable.auto.commit", cfg.AutoCommit.value_or(true) ? "true" : "false"));
    RETURN_IF_ERROR(SetConf(c, "auto.commit.interval.ms", "1000"));
    // Offsets are stored after the handler ran, not when the client hands
    // the message over.
    RETURN_IF_ERROR(SetConf(c, "enable.auto.offset.store", "false"));
    RETURN_IF_ERROR(SetConf(c, "auto.offset.reset", "latest"));
    RETURN_IF_ERROR(SetConf(c, "partition.assignment.strategy", "range"));
    RETURN_IF_ERROR(SetConf(c, "session.timeout.ms", "10000"));
    RETURN_IF_ERROR(SetConf(c, "heartbeat.interval.ms", "3000"));
    rd_kafka_conf_set_opaque(c, this);
    rd_kafka_conf_set_rebalance_cb(c, &Subscription::RebalanceThunk);
    rd_kafka_conf_set_error_cb(c, &Subscription::ErrorThunk);
    char err[512];
    rd_kafka_t* rk = rd_kafka_new(RD_KAFKA_CONSUMER, c, err, sizeof err);
    if (rk == nullptr) return core::Error(err);
    static_cast<void>(conf.release());  // the client owns its configuration now
    rk_.reset(rk);
    rd_kafka_poll_set_consumer(rk);
    PartitionListHandle topics(rd_kafka_topic_partition_list_new(1));
    rd_kafka_topic_partition_list_add(topics.get(), parts_[0].c_str(), RD_KAFKA_PARTITION_UA);
    if (const rd_kafka_resp_err_t e = rd_kafka_subscribe(rk, topics.get()); e != RD_KAFKA_RESP_ERR_NO_ERROR) {
      return ClientError(e);
    }
    return core::Status::Ok();
  }

  void Start() {
    thread_ = std::thread([this] { Run(); });
  }

  const std::string& pattern() const { return pattern_; }
  bool finished() const { return finished_.load(); }
  // Ends the subscription; `quiet` skips the renewal callbacks.
  void Stop(bool quiet) {
    if (quiet) quiet_.store(true);
    cancel_();
  }

 private:
  static void RebalanceThunk(rd_kafka_t* rk, rd_kafka_resp_err_t err, rd_kafka_topic_partition_list_t* parts,
                             void* opaque) {
    static_cast<Subscription*>(opaque)->OnRebalance(rk, err, parts);
  }
  static void ErrorThunk(rd_kafka_t* rk, int err, const char* reason, void* opaque) {
    static_cast<Subscription*>(opaque)->OnError(rk, static_cast<rd_kafka_resp_err_t>(err), reason);
  }

  std::string MemberId() const {
    char* id = rd_kafka_memberid(rk_.get());
    if (id == nullptr) return "";
    std::string out(id);
    rd_kafka_mem_free(rk_.get(), id);
    return out;
  }

  void OnRebalance(rd_kafka_t* rk, rd_kafka_resp_err_t err, rd_kafka_topic_partition_list_t* parts) {
    if (err == RD_KAFKA_RESP_ERR__ASSIGN_PARTITIONS) {
      ++generation_;
      if (const rd_kafka_resp_err_t e = rd_kafka_assign(rk, parts); e != RD_KAFKA_RESP_ERR_NO_ERROR) {
        logger::Errorf("订阅数据,消费错误,topic:{},错误:{}", parts_[0], rd_kafka_err2str(e));
        Fail(rd_kafka_err2str(e));
        return;
      }
      logger::Infof("kafka handler setup,topic:{},MemberID:{},GenerationID:{}", PartsText(parts_), MemberId(),
                    generation_);
      return;
    }
    // Revocation (or a failed rebalance) ends this member's session.
    rd_kafka_assign(rk, nullptr);
    logger::Infof("kafka handler cleanup,topic:{},MemberID:{},GenerationID:{}", PartsText(parts_), MemberId(),
                  generation_);
    if (err != RD_KAFKA_RESP_ERR__REVOKE_PARTITIONS) {
      logger::Errorf("订阅数据,消费错误,topic:{},错误:{}", parts_[0], rd_kafka_err2str(err));
      Fail(rd_kafka_err2str(err));
      return;
    }
    cancel_();
  }

  void OnError(rd_kafka_t* rk, rd_kafka_resp_err_t err, const char* reason) {
    if (err != RD_KAFKA_RESP_ERR__FATAL) {
      // The client retries by itself (broker connections come and go).
      if (SecurityFailure(err, reason).empty()) {
        logger::Warnf("kafka客户端错误: {}", reason != nullptr ? reason : rd_kafka_err2str(err));
      }
      return;
    }
    char text[512];
    const rd_kafka_resp_err_t fatal = rd_kafka_fatal_error(rk, text, sizeof text);
    const std::string why = fatal != RD_KAFKA_RESP_ERR_NO_ERROR ? std::string(text) : std::string(reason);
    logger::Errorf("订阅数据,收到错误,topic:{},错误:{}", parts_[0], why);
    Fail(why);
  }

  // The first error ends the subscription; later ones are only logged.
  void Fail(std::string why) {
    {
      core::MutexLock lk(mu_);
      if (!error_.empty()) return;
      error_ = std::move(why);
    }
    cancel_();
  }

  std::string Error() {
    core::MutexLock lk(mu_);
    return error_;
  }

  void Deliver(const rd_kafka_message_t& m) {
    std::string topic = rd_kafka_topic_name(m.rkt);
    topic += '/';
    if (m.key != nullptr) topic.append(static_cast<const char*>(m.key), m.key_len);
    if (KafkaPatternMatches(pattern_, topic)) {
      const std::string_view value(m.payload != nullptr ? static_cast<const char*>(m.payload) : "",
                                   m.payload != nullptr ? m.len : 0);
      try {
        handler_(topic, SplitTopic(topic, "/", n_), value);
      } catch (const std::exception& e) {
        logger::Errorf("kafka消息处理错误: {}", e.what());
      }
    }
    rd_kafka_offset_store(m.rkt, m.partition, m.offset);
  }

  void Run();

  KafkaTransport* const owner_;
  const std::vector<std::string> parts_;
  const std::string pattern_;
  const int n_;
  const Handler handler_;
  const core::Context ctx_;
  const core::Context::StopFn cancel_;
  KafkaHandle rk_;
  std::thread thread_;
  // The client does not expose the group's generation: the number of
  // assignments this member received stands in for it in the log lines.
  int generation_ = 0;
  core::Mutex mu_;
  std::string error_ GUARDED_BY(mu_);
  std::atomic<bool> quiet_{false};
  std::atomic<bool> finished_{false};
};

class KafkaTransport final : public KafkaMQ, public Acknowledging {
 public:
  // `clock` measures the pause before a renewal.
  explicit KafkaTransport(core::Clock& clock) : clock_(clock) {}
  ~KafkaTransport() override { Close(); }

  core::Status Create(const KafkaConfig& cfg) {
    cfg_ = cfg;
    for (const std::string& b : cfg.Brokers) {
      const size_t from = b.find_first_not_of(" \t");
      if (from == std::string::npos) continue;
      const size_t to = b.find_last_not_of(" \t");
      if (!servers_.empty()) servers_ += ',';
      servers_ += b.substr(from, to - from + 1);
    }
    if (servers_.empty()) return core::Error("kafka地址为空");
    ASSIGN_OR_RETURN(version_, KafkaVersion(cfg.Version));
    ASSIGN_OR_RETURN(acks_, KafkaRequiredAcks(cfg.RequiredAcks, cfg.Idempotent));
    // The client cannot tell each connection: the warnings come once, here.
    if (cfg.Tls.Enable && cfg.Tls.InsecureSkipVerify) {
      logger::Warnf("Kafka TLS: 未校验 broker 的证书 (mq.kafka.tls.insecureSkipVerify), 任何人都可冒充 broker");
    }
    if (!cfg.Tls.Enable && cfg.Sasl.Mechanism == "PLAIN") {
      logger::Warnf("Kafka SASL PLAIN 未加密: 密码以明文发送 (mq.kafka.tls.enable 未开启)");
    }
    if (auto st = CreateProducer(); !st.ok()) {
      producer_.reset();  // nothing was sent: nothing to flush or report
      return core::Wrapf(st, "创建kafka客户端错误:");
    }
    running_.store(true);
    poller_ = std::thread([this] { PollDeliveries(); });
    return core::Status::Ok();
  }

  void Callback(std::shared_ptr<mq::Callback> cb) override {
    core::WriterLock lk(lock_);
    callbacks_.push_back(std::move(cb));
  }

  core::Status Publish(const core::Context& ctx, const std::vector<std::string>& parts,
                       std::string_view payload) override {
    if (parts.empty()) return core::Error("topic为空");
    core::ReaderLock lk(close_mu_);
    if (closed_) return core::Error("发送消息错误:kafka客户端已关闭");
    rd_kafka_topic_t* topic = Topic(parts[0]);
    if (topic == nullptr) return core::Wrapf(ClientError(rd_kafka_last_error()), "发送消息错误:");
    const std::string key = Key(parts);
    const int32_t partition = cfg_.Partition.value_or(RD_KAFKA_PARTITION_UA);
    std::optional<core::Context::Clock::time_point> until;
    for (;;) {
      const int rc = rd_kafka_produce(topic, partition, RD_KAFKA_MSG_F_COPY, const_cast<char*>(payload.data()),
                                      payload.size(), key.data(), key.size(), nullptr);
      if (rc == 0) {
        accepted_.fetch_add(1, std::memory_order_relaxed);
        return core::Status::Ok();
      }
      const rd_kafka_resp_err_t err = rd_kafka_last_error();
      if (err != RD_KAFKA_RESP_ERR__QUEUE_FULL) return core::Wrapf(ClientError(err), "发送消息错误:");
      // The broker is behind: wait for room, as long as the token allows.
      const auto now = core::Context::Clock::now();
      if (!until) {
        until = now + kQueueFullWait;
        if (auto d = ctx.Deadline(); d && *d < *until) until = *d;
      }
      if (now >= *until || ctx.Stopped()) return core::Wrapf(ClientError(err), "发送消息错误:");
      std::this_thread::sleep_for(1ms);
    }
  }

  Acknowledging* Acks() override { return this; }
  size_t Window() const override { return kAckWindow; }
  void Listen(std::shared_ptr<DeliveryListener> listener) override {
    core::MutexLock lk(listener_mu_);
    listener_ = std::move(listener);
  }

  // Like Publish, but the message carries its tag and its result goes to the
  // listener. While no broker can be reached nothing is handed over (an
  // Unavailable failure): the buffer keeps the messages in order.
  core::Status Send(const std::vector<std::string>& parts, std::string_view payload, uint64_t tag) override {
    if (parts.empty()) return core::Error("topic为空");
    core::ReaderLock lk(close_mu_);
    if (closed_) return core::Error("发送消息错误:kafka客户端已关闭");
    if (down_.load(std::memory_order_acquire)) {
      return Unavailable(core::Wrapf(ClientError(RD_KAFKA_RESP_ERR__ALL_BROKERS_DOWN), "发送消息错误:"));
    }
    rd_kafka_topic_t* topic = Topic(parts[0]);
    if (topic == nullptr) return core::Wrapf(ClientError(rd_kafka_last_error()), "发送消息错误:");
    const std::string key = Key(parts);
    // The opaque value is the tag plus one, so that a message without a tag
    // (Publish) is told apart by its null opaque.
    // NOLINTNEXTLINE(performance-no-int-to-ptr): a number carried, never dereferenced
    void* opaque = reinterpret_cast<void*>(static_cast<uintptr_t>(tag + 1));
    outstanding_.fetch_add(1, std::memory_order_relaxed);
    const int rc = rd_kafka_produce(topic, cfg_.Partition.value_or(RD_KAFKA_PARTITION_UA), RD_KAFKA_MSG_F_COPY,
                                    const_cast<char*>(payload.data()), payload.size(), key.data(), key.size(), opaque);
    if (rc == 0) {
      accepted_.fetch_add(1, std::memory_order_relaxed);
      return core::Status::Ok();
    }
    outstanding_.fetch_sub(1, std::memory_order_relaxed);
    const rd_kafka_resp_err_t err = rd_kafka_last_error();
    const core::Status st = core::Wrapf(ClientError(err), "发送消息错误:");
    // A full queue (the brokers are behind) passes: the message is kept.
    return err == RD_KAFKA_RESP_ERR__QUEUE_FULL ? Unavailable(st) : st;
  }

  core::Status Consume(const core::Context& ctx, const std::vector<std::string>& parts, int n,
                       Handler handler) override {
    if (parts.empty()) return core::Error("topic为空");
    auto [sub_ctx, cancel] = ctx.Child();
    auto sub = std::make_unique<Subscription>(this, parts, n, std::move(handler), sub_ctx, cancel);
    core::MutexLock lk(subs_mu_);
    Reap();
    if (closed_subs_) return core::Error("创建消费者错误:kafka客户端已关闭");
    if (auto st = sub->Create(cfg_, servers_, version_); !st.ok()) return core::Wrapf(st, "创建消费者错误:");
    sub->Start();
    subs_.push_back(std::move(sub));
    return core::Status::Ok();
  }

  core::Status UnSubscription(const core::Context&, const std::vector<std::string>& parts) override {
    if (parts.empty()) return core::Error("topic为空");
    const std::string pattern = JoinTopic(parts, "/");
    core::MutexLock lk(subs_mu_);
    for (auto& s : subs_) {
      if (s->pattern() == pattern) s->Stop(/*quiet=*/true);
    }
    return core::Status::Ok();
  }

  Deliveries Stats() const override {
    Deliveries d;
    d.accepted = accepted_.load();
    d.delivered = delivered_.load();
    d.failed = failed_.load();
    d.retried = retried_.load();
    return d;
  }

  bool Flush(std::chrono::milliseconds timeout) override {
    core::MutexLock lk(results_mu_);
    return results_cv_.wait_for(
        lk.Native(), timeout, [&] { return delivered_.load() + failed_.load() + retried_.load() >= accepted_.load(); });
  }

  void Close() {
    {
      core::WriterLock lk(close_mu_);
      if (closed_) return;
      closed_ = true;
    }
    if (!producer_) return;  // start-up failed
    logger::Infof("关闭kafka客户端");
    // Subscriptions first: no renewal runs once closing has begun.
    {
      core::WriterLock lk(lock_);
      closing_ = true;
    }
    {
      core::MutexLock lk(closing_mu_);
      closing_now_ = true;
    }
    std::list<std::unique_ptr<Subscription>> subs;
    {
      core::MutexLock lk(subs_mu_);
      closed_subs_ = true;
      subs.swap(subs_);
    }
    closing_cv_.notify_all();
    for (auto& s : subs) s->Stop(/*quiet=*/true);
    subs.clear();  // joins their threads

    stop_poller_.store(true);
    if (poller_.joinable()) poller_.join();
    rd_kafka_resp_err_t err =
        rd_kafka_flush(producer_.get(), static_cast<int>(std::chrono::milliseconds(kCloseFlushWait).count()));
    if (err != RD_KAFKA_RESP_ERR_NO_ERROR) {
      logger::Errorf("关闭kafka客户端错误:{}", rd_kafka_err2str(err));
      // What could not be delivered is reported failed, one by one.
      rd_kafka_purge(producer_.get(), RD_KAFKA_PURGE_F_QUEUE | RD_KAFKA_PURGE_F_INFLIGHT);
      rd_kafka_flush(producer_.get(), 1000);
    }
    core::WriterLock lk(topics_mu_);
    topics_.clear();
    producer_.reset();
  }

  // Runs the lost and then the connect callbacks once a subscription ended
  // (not when it was ended quietly or the transport is closing). A failing
  // callback (returned or thrown) is logged; the others still run: ending
  // the process from a subscription's thread would skip the stop sequence.
  void Renew() {
    {
      // Each renewal is one attempt after the same pause.
      core::Backoff pause(core::Backoff::Constant(kRenewalDelay));
      core::MutexLock lk(closing_mu_);
      const auto until = clock_.Now() + pause.Next();
      if (clock_.WaitUntil(lk.Native(), closing_cv_, until, [&]() REQUIRES(closing_mu_) { return closing_now_; }))
        return;
    }
    core::WriterLock lk(lock_);
    if (closing_) return;
    logger::Infof("lost callback");
    for (const auto& cb : callbacks_) RunCallback("lost callback err, ", [&] { return cb->Lost(*this); });
    logger::Infof("connect callback");
    for (const auto& cb : callbacks_) RunCallback("connect callback err, ", [&] { return cb->Connect(*this); });
  }

  bool closing() {
    core::ReaderLock lk(lock_);
    return closing_;
  }

 private:
  core::Status CreateProducer() {
    ASSIGN_OR_RETURN(ConfHandle conf, BaseConf(cfg_, servers_, version_));
    rd_kafka_conf_t* c = conf.get();
    if (cfg_.Idempotent) {
      // The client retries until the message's time is up; its sequence
      // numbers keep those retries from duplicating or reordering anything.
      RETURN_IF_ERROR(SetConf(c, "enable.idempotence", "true"));
    } else {
      RETURN_IF_ERROR(SetConf(c, "message.send.max.retries", "3"));
    }
    RETURN_IF_ERROR(SetConf(c, "max.in.flight.requests.per.connection",
                            std::to_string(cfg_.MaxOpenRequests != 0 ? cfg_.MaxOpenRequests : 5)));
    // Per-topic settings: the acknowledgement asked for (the leader's, or
    // every in-sync replica's), 10 s per request, 30 s in all before a
    // message is reported failed.
    TopicConfHandle tc(rd_kafka_topic_conf_new());
    RETURN_IF_ERROR(SetTopicConf(tc.get(), "acks", acks_));
    RETURN_IF_ERROR(SetTopicConf(tc.get(), "request.timeout.ms", "10000"));
    const auto timeout = std::chrono::duration_cast<std::chrono::milliseconds>(cfg_.MessageTimeout);
    RETURN_IF_ERROR(
        SetTopicConf(tc.get(), "message.timeout.ms", std::to_string(std::max<int64_t>(timeout.count(), 1))));
    const std::string partitioner = KafkaPartitioner(cfg_.Balancer);
    if (partitioner == "reference") {
      rd_kafka_topic_conf_set_partitioner_cb(tc.get(), &ReferencePartitioner);
    } else if (!partitioner.empty()) {
      RETURN_IF_ERROR(SetTopicConf(tc.get(), "partitioner", partitioner));
    }
    rd_kafka_conf_set_default_topic_conf(c, tc.release());
    rd_kafka_conf_set_opaque(c, this);
    rd_kafka_conf_set_dr_msg_cb(c, &KafkaTransport::DeliveryThunk);
    rd_kafka_conf_set_error_cb(c, &KafkaTransport::ErrorThunk);
    char err[512];
    rd_kafka_t* rk = rd_kafka_new(RD_KAFKA_PRODUCER, c, err, sizeof err);
    if (rk == nullptr) return core::Error(err);
    static_cast<void>(conf.release());  // the client owns its configuration now
    producer_.reset(rk);
    return WaitForBroker();
  }

  // Some broker must answer a metadata request before start-up goes on.
  core::Status WaitForBroker() {
    const auto until = std::chrono::steady_clock::now() + kConnectWait;
    for (;;) {
      const rd_kafka_metadata_t* md = nullptr;
      const rd_kafka_resp_err_t err = rd_kafka_metadata(producer_.get(), 0, nullptr, &md, 250);
      if (err == RD_KAFKA_RESP_ERR_NO_ERROR) {
        MetadataHandle hold(md);
        if (md->broker_cnt > 0) return core::Status::Ok();
      }
      rd_kafka_poll(producer_.get(), 0);  // serves the error callback
      const bool down = all_down_.load();
      if (down || std::chrono::steady_clock::now() >= until) {
        // A refused handshake or login says more than "all brokers down".
        if (std::string line = ProbeBrokers(); !line.empty()) return core::Error(line);
        {
          core::MutexLock lk(security_mu_);
          if (!security_failure_.empty()) return core::Error(security_failure_);
        }
        if (down) return ClientError(RD_KAFKA_RESP_ERR__ALL_BROKERS_DOWN);
        return ClientError(err != RD_KAFKA_RESP_ERR_NO_ERROR ? err : RD_KAFKA_RESP_ERR__TIMED_OUT);
      }
    }
  }

  // With TLS on, a trial handshake with each bootstrap broker: the first
  // refusal's line, or "" when none refused.
  std::string ProbeBrokers() {
    if (!cfg_.Tls.Enable) return "";
    for (const std::string& b : cfg_.Brokers) {
      const size_t colon = b.rfind(':');
      if (colon == std::string::npos) continue;
      const std::string host = b.substr(b.find_first_not_of(" \t"), colon - b.find_first_not_of(" \t"));
      const int port = std::atoi(b.c_str() + colon + 1);
      const tls::Verdict v = tls::Probe(host, port, cfg_.Tls);
      if (v.kind != tls::Verdict::Kind::kRefused) continue;
      tls::CountRefusal("kafka");
      return fmt::format("Kafka TLS 握手失败: {}:{}: {}", host, port, v.reason);
    }
    return "";
  }

  // The topic handle of a name, made once and kept for the client's life.
  rd_kafka_topic_t* Topic(const std::string& name) {
    {
      core::ReaderLock lk(topics_mu_);
      if (auto it = topics_.find(name); it != topics_.end()) return it->second.get();
    }
    core::WriterLock lk(topics_mu_);
    if (auto it = topics_.find(name); it != topics_.end()) return it->second.get();
    rd_kafka_topic_t* t = rd_kafka_topic_new(producer_.get(), name.c_str(), nullptr);
    if (t == nullptr) return nullptr;
    topics_.emplace(name, TopicHandle(t));
    return t;
  }

  // The delivery thread: serves the client's delivery reports, and follows
  // the brokers' reachability. Once no broker can be reached (the client says
  // so, or a delivery failed for such a cause) the connection callbacks hear
  // of a loss; while so, messages still queued in the client are given back
  // (acknowledged sending), and every kProbeEvery a broker is asked for the
  // cluster's brokers. When one answers and every handed message has its
  // outcome, the callbacks hear of a connection.
  void PollDeliveries() {
    core::Clock::Steady::time_point next_probe{};
    while (!stop_poller_.load()) {
      rd_kafka_poll(producer_.get(), kPollMs);
      if (announce_down_.exchange(false)) {
        logger::Errorf("kafka 连接断开: {}", DownReason());
        RunConnectionCallbacks(false);
        next_probe = clock_.Now() + kProbeEvery;
      }
      if (!down_.load(std::memory_order_acquire)) continue;
      if (HasListener()) rd_kafka_purge(producer_.get(), RD_KAFKA_PURGE_F_QUEUE);
      if (clock_.Now() < next_probe) continue;
      next_probe = clock_.Now() + kProbeEvery;
      if (outstanding_.load() != 0 || !BrokerAnswers()) continue;
      down_.store(false, std::memory_order_release);
      logger::Infof("kafka 已连接");
      RunConnectionCallbacks(true);
    }
  }

  // The connection callbacks, for an outage (`up` false) or its end.
  void RunConnectionCallbacks(bool up) {
    const core::Status why = up ? core::Status::Ok() : core::Error(DownReason());
    core::WriterLock lk(lock_);
    if (closing_) return;
    for (const auto& cb : callbacks_) {
      if (up) {
        RunCallback("connect callback err, ", [&] { return cb->Connect(*this); });
      } else {
        RunCallback("lost callback err, ", [&] { return cb->LostBecause(*this, why); });
      }
    }
  }

  // Some broker answers a metadata request.
  bool BrokerAnswers() {
    const rd_kafka_metadata_t* md = nullptr;
    if (rd_kafka_metadata(producer_.get(), 0, nullptr, &md, kProbeWaitMs) != RD_KAFKA_RESP_ERR_NO_ERROR) return false;
    MetadataHandle hold(md);
    return md->broker_cnt > 0;
  }

  void MarkDown(rd_kafka_resp_err_t why) {
    if (!running_.load()) return;  // start-up reports its own failure
    bool was = false;
    if (!down_.compare_exchange_strong(was, true, std::memory_order_acq_rel)) return;
    {
      core::MutexLock lk(listener_mu_);
      down_reason_ = rd_kafka_err2str(why);
    }
    announce_down_.store(true);
  }

  std::string DownReason() {
    core::MutexLock lk(listener_mu_);
    return down_reason_;
  }

  bool HasListener() {
    core::MutexLock lk(listener_mu_);
    return listener_ != nullptr;
  }

  std::shared_ptr<DeliveryListener> Listener() {
    core::MutexLock lk(listener_mu_);
    return listener_;
  }

  static std::string Key(const std::vector<std::string>& parts) {
    if (parts.size() == 1) return parts[0];
    std::string key;
    for (size_t i = 1; i < parts.size(); ++i) {
      if (i > 1) key += '/';
      key += parts[i];
    }
    return key;
  }

  static void DeliveryThunk(rd_kafka_t*, const rd_kafka_message_t* m, void* opaque) {
    static_cast<KafkaTransport*>(opaque)->OnDelivery(*m);
  }
  static void ErrorThunk(rd_kafka_t*, int err, const char* reason, void* opaque) {
    auto* self = static_cast<KafkaTransport*>(opaque);
    if (err == RD_KAFKA_RESP_ERR__ALL_BROKERS_DOWN) {
      self->all_down_.store(true);
      self->MarkDown(RD_KAFKA_RESP_ERR__ALL_BROKERS_DOWN);
    }
    if (std::string line = SecurityFailure(static_cast<rd_kafka_resp_err_t>(err), reason); !line.empty()) {
      core::MutexLock lk(self->security_mu_);
      self->security_failure_ = std::move(line);
      return;
    }
    logger::Warnf("kafka客户端错误: {}", reason != nullptr ? reason : "");
  }

  void OnDelivery(const rd_kafka_message_t& m) {
    if (m._private != nullptr) {
      OnTrackedDelivery(m, reinterpret_cast<uintptr_t>(m._private) - 1);
    } else if (m.err == RD_KAFKA_RESP_ERR_NO_ERROR) {
      delivered_.fetch_add(1, std::memory_order_relaxed);
    } else {
      failed_.fetch_add(1, std::memory_order_relaxed);
      LogFailure(m);
    }
    core::MutexLock lk(results_mu_);
    results_cv_.notify_all();
  }

  // The result of a message handed over by Send: to the listener.
  void OnTrackedDelivery(const rd_kafka_message_t& m, uint64_t tag) {
    outstanding_.fetch_sub(1, std::memory_order_relaxed);
    const std::shared_ptr<DeliveryListener> listener = Listener();
    if (m.err == RD_KAFKA_RESP_ERR_NO_ERROR) {
      delivered_.fetch_add(1, std::memory_order_relaxed);
      if (listener) listener->Acked(tag);
      return;
    }
    const core::Status why = core::Wrapf(ClientError(m.err), "发送消息错误:");
    if (Retriable(m.err)) {
      // Kept by the buffer and sent again once a broker is back.
      retried_.fetch_add(1, std::memory_order_relaxed);
      MarkDown(m.err);
      const bool maybe = rd_kafka_message_status(&m) != RD_KAFKA_MSG_STATUS_NOT_PERSISTED;
      if (listener) listener->Failed(tag, Unavailable(why), true, maybe);
      return;
    }
    failed_.fetch_add(1, std::memory_order_relaxed);
    LogFailure(m);
    if (listener) listener->Failed(tag, why, false, false);
  }

  static void LogFailure(const rd_kafka_message_t& m) {
    const std::string_view key(m.key != nullptr ? static_cast<const char*>(m.key) : "",
                               m.key != nullptr ? m.key_len : 0);
    logger::Default()
        .WithField("topic", rd_kafka_topic_name(m.rkt))
        .WithField("key", key)
        .Errorf("发送消息错误:{}", rd_kafka_err2str(m.err));
  }

  // Joins the threads of finished subscriptions (holding subs_mu_).
  void Reap() REQUIRES(subs_mu_) {
    for (auto it = subs_.begin(); it != subs_.end();) {
      if ((*it)->finished()) {
        it = subs_.erase(it);
      } else {
        ++it;
      }
    }
  }

  core::Clock& clock_;
  KafkaConfig cfg_;
  std::string servers_;
  std::string version_;
  KafkaHandle producer_;
  std::thread poller_;
  std::atomic<bool> stop_poller_{false};
  std::atomic<bool> all_down_{false};
  std::string acks_;                        // the client's "acks" setting
  std::atomic<bool> running_{false};        // start-up is over
  std::atomic<bool> down_{false};           // no broker can be reached
  std::atomic<bool> announce_down_{false};  // the delivery thread has a loss to report
  std::atomic<int64_t> outstanding_{0};     // handed by Send, no result yet
  core::Mutex listener_mu_;
  std::shared_ptr<DeliveryListener> listener_ GUARDED_BY(listener_mu_);
  std::string down_reason_ GUARDED_BY(listener_mu_);
  core::Mutex security_mu_;
  std::string security_failure_ GUARDED_BY(security_mu_);  // the last failed handshake or login

  core::SharedMutex topics_mu_;
  std::map<std::string, TopicHandle, std::less<>> topics_ GUARDED_BY(topics_mu_);

  std::atomic<uint64_t> accepted_{0};
  std::atomic<uint64_t> delivered_{0};
  std::atomic<uint64_t> failed_{0};
  std::atomic<uint64_t> retried_{0};
  core::Mutex results_mu_;  // with results_cv_: the counts are atomic
  std::condition_variable results_cv_;

  core::SharedMutex close_mu_;  // Publish shares it; closing takes it alone
  bool closed_ GUARDED_BY(close_mu_) = false;

  core::SharedMutex lock_;  // the callback list; held while callbacks run
  std::vector<std::shared_ptr<mq::Callback>> callbacks_ GUARDED_BY(lock_);
  bool closing_ GUARDED_BY(lock_) = false;

  // Wakes renewals that are waiting out their delay when closing starts.
  core::Mutex closing_mu_;
  std::condition_variable closing_cv_;
  bool closing_now_ GUARDED_BY(closing_mu_) = false;

  core::Mutex subs_mu_;
  std::list<std::unique_ptr<Subscription>> subs_ GUARDED_BY(subs_mu_);
  bool closed_subs_ GUARDED_BY(subs_mu_) = false;
};

void Subscription::Run() {
  logger::Infof("订阅数据,topic:{}", parts_[0]);
  while (!ctx_.Stopped()) {
    MessageHandle m(rd_kafka_consumer_poll(rk_.get(), kPollMs));
    if (!m) continue;
    if (m->err == RD_KAFKA_RESP_ERR_NO_ERROR) {
      Deliver(*m);
      continue;
    }
    if (m->err == RD_KAFKA_RESP_ERR__PARTITION_EOF) continue;
    const std::string why = rd_kafka_message_errstr(m.get());
    logger::Errorf("订阅数据,收到错误,topic:{},错误:{}", parts_[0], why);
    Fail(why);
  }
  const std::string err = Error();
  if (err.empty()) {
    logger::Infof("订阅数据,发起停止,topic:{}", PartsText(parts_));
    logger::Infof("订阅数据,上下文消费错误停止,topic:{}", parts_[0]);
  } else {
    logger::Errorf("订阅数据错误,收到管道信息,topic:{},错误:{}", PartsText(parts_), err);
  }
  quiet_.store(quiet_.load() || owner_->closing());
  rd_kafka_consumer_close(rk_.get());
  rk_.reset();
  if (!quiet_.load()) owner_->Renew();
  finished_.store(true);
}

}  // namespace

core::Result<std::string> KafkaVersion(std::string_view text) {
  if (text.empty()) return std::string(kDefaultVersion);
  std::vector<uint64_t> nums;
  std::string_view rest = text;
  for (;;) {
    const size_t dot = rest.find('.');
    const std::string_view part = rest.substr(0, dot);
    uint64_t v = 0;
    const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), v);
    if (part.empty() || ec != std::errc() || end != part.data() + part.size()) {
      return core::Errorf("解析kafka的version错误:not a dotted version number: \"{}\"", text);
    }
    nums.push_back(v);
    if (dot == std::string_view::npos) break;
    rest.remove_prefix(dot + 1);
  }
  const size_t want = !nums.empty() && nums[0] == 0 ? 4 : 3;
  if (nums.size() != want) {
    return core::Errorf("解析kafka的version错误:not a dotted version number: \"{}\"", text);
  }
  return std::string(text);
}

core::Result<std::string> KafkaRequiredAcks(std::string_view required, bool idempotent) {
  const std::string v = core::AsciiLower(required);
  if (v.empty()) return std::string(idempotent ? "all" : "1");
  if (v == "all") return std::string("all");
  if (v != "leader") {
    return core::Errorf("'mq.kafka.requiredAcks' should be leader or all: \"{}\" is neither", required);
  }
  if (idempotent) {
    return core::Error("'mq.kafka.idempotent' true needs 'mq.kafka.requiredAcks' all (or unset), not leader");
  }
  return std::string("1");
}

std::vector<std::pair<std::string, std::string>> KafkaSecurity(const KafkaConfig& cfg) {
  std::vector<std::pair<std::string, std::string>> out;
  const bool tls_on = cfg.Tls.Enable;
  const bool sasl_on = !cfg.Sasl.Mechanism.empty();
  if (!tls_on && !sasl_on) return out;
  out.emplace_back("security.protocol", tls_on ? (sasl_on ? "SASL_SSL" : "SSL") : "SASL_PLAINTEXT");
  if (tls_on) {
    const tls::Settings& t = cfg.Tls;
    if (!t.CA.empty()) out.emplace_back("ssl.ca.location", t.CA);  // none: the system's trust store
    if (!t.Cert.empty()) out.emplace_back("ssl.certificate.location", t.Cert);
    if (!t.Key.empty()) out.emplace_back("ssl.key.location", t.Key);
    if (!t.KeyPassword.empty()) out.emplace_back("ssl.key.password", t.KeyPassword);
    if (t.InsecureSkipVerify) {
      out.emplace_back("enable.ssl.certificate.verification", "false");
      out.emplace_back("ssl.endpoint.identification.algorithm", "none");
    } else {
      out.emplace_back("enable.ssl.certificate.verification", "true");
      out.emplace_back("ssl.endpoint.identification.algorithm", "https");
    }
  }
  if (sasl_on) {
    out.emplace_back("sasl.mechanism", cfg.Sasl.Mechanism);
    out.emplace_back("sasl.username", cfg.Sasl.Username);
    out.emplace_back("sasl.password", cfg.Sasl.Password);
  }
  return out;
}

std::string KafkaPartitioner(std::string_view balancer) {
  if (balancer == "Hash") return "fnv1a";
  if (balancer == "CRC32Balancer") return "consistent";
  if (balancer == "ReferenceHash") return "reference";
  if (balancer == "Murmur2Balancer") return "murmur2";
  return "";
}

int32_t ReferenceHashPartition(std::string_view key, int32_t partitions) {
  if (partitions <= 0) return 0;
  uint32_t h = 0x811C9DC5u;
  for (const unsigned char c : key) {
    h ^= c;
    h *= 0x01000193u;
  }
  return static_cast<int32_t>((h & 0x7fffffffu) % static_cast<uint32_t>(partitions));
}

bool KafkaPatternMatches(std::string_view pattern, std::string_view topic) {
  const auto p = SplitTopic(pattern, "/", -1);
  const auto t = SplitTopic(topic, "/", -1);
  size_t i = 0;
  for (; i < p.size(); ++i) {
    if (p[i] == "#") return true;
    if (i >= t.size()) return false;
    if (p[i] != "+" && p[i] != t[i]) return false;
  }
  return i == t.size();
}

core::Result<Connection> NewKafkaClient(const KafkaConfig& cfg, core::Clock& clock) {
  auto t = std::make_shared<KafkaTransport>(clock);
  if (auto st = t->Create(cfg); !st.ok()) return st;
  Connection c;
  c.mq = t;
  c.close = [t] { t->Close(); };
  return c;
}

}  // namespace mq
