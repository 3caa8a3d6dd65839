// The queue interface of the SDK: messages addressed by topic parts, sent to
// (and received from) the platform's broker through one transport chosen by
// configuration.
//
// Thread-safety: every MQ operation may be called from any number of threads
// at once. Handlers may run on the transport's own threads, concurrently with
// each other and with publishing; a handler must not block for long.
// Connection callbacks run on the transport's thread holding the callback
// list's lock: a callback must not register another callback.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/clock.h"
#include "core/context.h"
#include "core/duration.h"
#include "core/status.h"
#include "sdk/tls/tls.h"

namespace mq {

struct MQTTConfig {
  std::string Host;
  int64_t Port = 1883;
  std::string Username;
  std::string Password;
  std::string PasswordFile;  // where Password was read from, when given that way
  uint64_t KeepAlive = 60;
  uint64_t ConnectTimeout = 20;
  uint64_t ProtocolVersion = 4;
  // Quality of service of every publish: 0 (nothing confirms a message) or 1
  // (the broker acknowledges each one; see buffered.h).
  uint64_t QoS = 0;
  tls::Settings Tls{};
  // "tcp://host:port", or "ssl://host:port" with TLS on
  std::string DNS() const;
};

struct RabbitMQConfig {
  std::string Host;
  int64_t Port = 5672;
  std::string Username;
  std::string Password;
  std::string PasswordFile;  // where Password was read from, when given that way
  std::string VHost;         // empty: the default vhost "/"
  // Exchange of messages whose token names none (the program's own messages);
  // declared as a durable topic exchange when the connection is made.
  std::string Exchange;
  // Queue of subscriptions whose token names none.
  std::string Queue;
  // Publisher confirms: the broker confirms (or refuses) every message.
  bool Confirm = false;
  tls::Settings Tls{};
  // The connection address as an AMQP URI (amqps:// with TLS on), every part
  // percent-encoded; an empty VHost gives no path (the default vhost). Used
  // for display and tools: the connection itself takes the parts one by one.
  std::string DNS() const;
};

// Kafka's SASL login (`mq.kafka.sasl`); off while Mechanism is empty.
struct KafkaSasl {
  std::string Mechanism;  // PLAIN, SCRAM-SHA-256 or SCRAM-SHA-512
  std::string Username;
  std::string Password;
  std::string PasswordFile;  // where Password was read from, when given that way
};

// The `mq.kafka` section; see kafka.h for how each field reaches the client.
struct KafkaConfig {
  std::vector<std::string> Brokers;  // host:port each; required
  std::string Version;               // dotted protocol version; empty = 0.10.2.0
  std::string GroupID;               // consumer group of subscriptions
  std::string ClientID;              // empty = the client's own identifier
  int64_t MaxOpenRequests = 0;       // requests in flight per connection; 0 = 5
  std::string Balancer;              // partitioner by name (kafka.h)
  std::optional<int32_t> Partition;  // when set, every message goes to this partition
  std::optional<bool> AutoCommit;    // absent = committed automatically every second
  std::string RequiredAcks;          // "leader" (empty: leader, or all when idempotent) or "all"
  bool Idempotent = false;           // the client's idempotent producer
  // How long the client tries to deliver a message before reporting it failed.
  core::Duration MessageTimeout = std::chrono::seconds(30);
  tls::Settings Tls{};
  KafkaSasl Sasl{};
};

// Messages kept while the broker cannot be reached (`mq.buffer` section).
struct BufferConfig {
  uint64_t Memory = 100000;                        // messages kept in memory; 0 turns keeping off
  uint64_t MemoryLimit = 64;                       // MiB of messages kept in memory
  std::string Dir;                                 // spool directory; empty keeps messages in memory only
  uint64_t Disk = 1024;                            // MiB of spool files
  core::Duration Fsync = std::chrono::seconds(1);  // longest time a spooled message waits for fsync
};

// Re-dialling a lost broker (`mq.reconnect` section).
struct ReconnectConfig {
  core::Duration Max = std::chrono::seconds(5);  // longest pause between two attempts
};

struct Config {
  std::string Type = "mqtt";
  core::Duration Timeout = std::chrono::seconds(60);
  MQTTConfig MQTT;
  RabbitMQConfig Rabbit;
  KafkaConfig Kafka;
  BufferConfig Buffer;
  ReconnectConfig Reconnect;
};

// The failure of a transport that cannot send now because its connection is
// down (not yet re-established); the message itself was acceptable and may be
// sent again later. Its text is the cause's text.
class UnavailableError final : public core::ErrorImpl {
 public:
  explicit UnavailableError(core::Status cause) : cause_(std::move(cause)) {}
  std::string Text() const override { return cause_.message(); }
  const core::Status* Cause() const override { return &cause_; }

 private:
  core::Status cause_;
};
// Marks `cause` as a failure of an unreachable broker.
core::Status Unavailable(core::Status cause);
// Whether `st` (or a cause of it) says the broker was unreachable.
bool IsUnavailable(const core::Status& st);

class MQ;

// Hears what became of each message handed to an acknowledging transport.
// Called on the transport's threads, never while the transport holds a lock
// that its Send takes.
class DeliveryListener {
 public:
  virtual ~DeliveryListener() = default;
  // The broker has confirmed the message.
  virtual void Acked(uint64_t tag) = 0;
  // The message did not get through. `retry`: the cause may pass (the
  // connection was lost, the broker timed out, the broker said it could not
  // take it now), so it may be sent again; otherwise the broker refused it for
  // good. `maybe_delivered`: the broker may have it already, so sending it
  // again may duplicate it.
  virtual void Failed(uint64_t tag, const core::Status& why, bool retry, bool maybe_delivered) = 0;
};

// The delivery side of a transport whose broker confirms messages (MQTT
// QoS 1, RabbitMQ publisher confirms, Kafka acknowledgements): messages are
// handed over tagged, without waiting, and each one's outcome is reported to
// the listener later.
class Acknowledging {
 public:
  virtual ~Acknowledging() = default;
  // The most messages that should wait for their confirmation at once.
  virtual size_t Window() const = 0;
  // Sets the listener of every later Send; called once, before the first.
  virtual void Listen(std::shared_ptr<DeliveryListener> listener) = 0;
  // Hands the message over. Success: exactly one outcome for `tag` follows
  // (possibly before Send returns). Failure: none follows; an Unavailable
  // failure says the connection is down and the message may be sent later.
  virtual core::Status Send(const std::vector<std::string>& parts, std::string_view payload, uint64_t tag) = 0;
};

// Connection events. A failure, returned or thrown, is logged ("connect
// callback err, ..." or "lost callback err, ...") and the transport goes on.
class Callback {
 public:
  virtual ~Callback() = default;
  virtual core::Status Connect(MQ& mq) = 0;
  virtual core::Status Lost(MQ& mq) = 0;
  // The connection was lost and the transport knows why (`why`, not ok).
  // Transports that can tell call this instead of Lost; by default it is Lost.
  virtual core::Status LostBecause(MQ& mq, const core::Status& why) {
    (void)why;
    return Lost(mq);
  }
};

// Receives a delivered message: its topic, the topic split as asked in
// Consume, and the payload (valid during the call only).
using Handler =
    std::function<void(const std::string& topic, const std::vector<std::string>& parts, std::string_view payload)>;

class MQ {
 public:
  virtual ~MQ() = default;
  // Registers connection callbacks; they run from the next connection event on.
  virtual void Callback(std::shared_ptr<mq::Callback> cb) = 0;
  // Subscribes to the parts (broker wildcards apply) and waits for the broker's answer.
  virtual core::Status Consume(const core::Context& ctx, const std::vector<std::string>& parts, int n,
                               Handler handler) = 0;
  // Sends the payload and waits until it has been handed to the connection.
  // A transport whose connection is down fails with an Unavailable error.
  virtual core::Status Publish(const core::Context& ctx, const std::vector<std::string>& parts,
                               std::string_view payload) = 0;
  virtual core::Status UnSubscription(const core::Context& ctx, const std::vector<std::string>& parts) = 0;
  // The acknowledged delivery of this transport, or nullptr when its broker
  // confirms nothing (as configured).
  virtual Acknowledging* Acks() { return nullptr; }
};

// Releases a connection; called once, at shut-down.
using CloseFunc = std::function<void()>;

struct Connection {
  std::shared_ptr<MQ> mq;
  CloseFunc close;
};

// Joins topic parts with `sep`.
std::string JoinTopic(const std::vector<std::string>& parts, std::string_view sep);
// Splits a topic at `sep`: into at most n parts (the last holding the rest)
// when n > 0, into every part when n < 0, into nothing when n == 0.
std::vector<std::string> SplitTopic(std::string_view topic, std::string_view sep, int n);

}  // namespace mq
