// The Kafka transport, on librdkafka.
//
// Addressing: the first topic part is the Kafka topic; the other parts joined
// by "/" are the message key (a single part is both topic and key). A
// subscription joins the consumer group `GroupID` on the whole topic and hands
// over only the messages whose "topic/key" matches the subscription's pattern
// level by level ("+" one level, "#" the rest; every other character is
// literal).
//
// Sending. `Publish` queues the message in the client and returns without
// waiting for the broker: success means "accepted for delivery", never
// "delivered". The leader's acknowledgement (acks=1, 10 s per request, 3
// retries, 30 s in all per message) arrives later on the transport's delivery
// thread, which counts every result and logs every failed delivery at error
// level as "发送消息错误:<client error>" with the message's topic and key. A
// publish that finds the client's queue full waits for room up to the token's
// deadline (at most 5 s) and then fails with that line's text. Closing gives
// queued messages 5 s to be delivered; what is left is purged and reported
// as failed like any other failure.
//
// Acknowledged side (Acks(), mq.h; used by the store-and-forward layer):
// Send queues a message tagged with its number; the delivery thread reports
// its acknowledgement, or its failure: retriable (timed out, transport
// failure, no broker, leader not available or moving, given back by the
// client) or a refusal (logged as above). A retriable failure, or the client
// saying that every broker is down, counts as an outage: the connection
// callbacks hear of a loss (the driver's gauge and readiness follow), Send
// fails with an Unavailable error, and what the client still queues is given
// back (so that it goes again in order). Every second a broker is asked for
// the cluster's brokers; once one answers and every handed message has its
// outcome, the callbacks hear of a connection. A message given back after it
// may have been written (the client says "possibly persisted") counts as
// resent when sent again. At most 10,000 messages await their outcome.
//
// Configuration (`mq.kafka`):
//   brokers          bootstrap list; empty -> "kafka地址为空"
//   version          dotted protocol version, the client's fallback when the
//                    broker cannot tell its own (default 0.10.2.0); a text
//                    that is not a version -> "解析kafka的version错误:..."
//   groupId          consumer group of subscriptions
//   clientId         client identifier (empty: the client's default)
//   maxOpenRequests  requests in flight per broker connection (0: 5)
//   partition        when set, the partition of every message (the balancer
//                    is then not consulted)
//   autoCommit       absent or true: consumed offsets committed every second;
//                    false: never committed
//   requiredAcks     "leader" (the default: the partition leader's
//                    acknowledgement) or "all" (every in-sync replica's);
//                    any letter case
//   idempotent       true: the client's idempotent producer (retries neither
//                    duplicate nor reorder; needs requiredAcks all or unset,
//                    "leader" is refused at start-up); the client then
//                    retries until the message's time is up instead of 3 times
//   balancer         partitioner of keyed messages:
//     "Hash"            FNV-1a of the key, signed remainder made positive:
//                       the client's "fnv1a" partitioner
//     "CRC32Balancer"   CRC-32 of the key modulo the partition count: the
//                       client's "consistent" partitioner
//     "ReferenceHash"   FNV-1a of the key with its sign bit cleared, modulo
//                       the partition count: our own partitioner function
//                       (the client has none with this sign handling)
//     "Murmur2Balancer" Java-compatible murmur2 of the key, sign bit cleared,
//                       modulo the partition count: the client's "murmur2"
//                       partitioner (one device's messages stay in one
//                       partition, in order)
//     anything else     the client's default ("consistent_random": CRC-32 of
//                       the key); names are matched exactly ("hash" is not
//                       "Hash")
//
// Security (`mq.kafka.tls`, `mq.kafka.sasl`; KafkaSecurity lists the client
// settings each key becomes): TLS ("SSL"), SASL over plaintext
// ("SASL_PLAINTEXT") or both ("SASL_SSL"), with PLAIN, SCRAM-SHA-256 or
// SCRAM-SHA-512. The client checks each broker's certificate against the
// CA file (or the system's trust store) and the broker's own address; it
// reads the files once, when the transport is made, so replaced
// certificates take effect at the next start. A failed handshake is logged
// as "Kafka TLS 握手失败: <client's reason>" and counted; a refused login as
// "Kafka SASL 认证失败: <client's reason>".
//
// Start-up connects: a broker list of which no broker answers within 10 s
// fails with "创建kafka客户端错误:<client error>" (with a failed handshake or
// login, that line's text).
//
// Thread-safety: every MQ operation may be called from any number of threads.
// Each subscription owns a consumer and a thread that polls it and runs the
// handler for one message at a time; rebalances, errors and cancellation end
// the subscription and run the lost and then the connect callbacks once
// (after 1 s on the clock given to NewKafkaClient) on that thread, holding
// the callback list's lock (a callback must not register a callback; it may
// call Consume); a failing callback is logged and the others still run.
// `UnSubscription` ends the subscriptions of those parts without running
// callbacks. The callbacks of an outage and of its end run on the delivery
// thread, holding the same lock (a callback that subscribes again on every
// connection should expect a connection after each outage). The closing
// function ends every subscription, flushes and releases the client;
// Publish and Consume fail afterwards.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sdk/mq/mq.h"

namespace mq {

// `clock` (which must outlive the connection) measures the pause before an
// ended subscription's renewal.
core::Result<Connection> NewKafkaClient(const KafkaConfig& cfg, core::Clock& clock = core::SystemClock());

// The Kafka transport's own view: delivery results and a flush.
class KafkaMQ : public MQ {
 public:
  struct Deliveries {
    uint64_t accepted = 0;   // Publish calls that returned success
    uint64_t delivered = 0;  // acknowledged by the partition leader
    uint64_t failed = 0;     // reported failed (each one logged)
    uint64_t retried = 0;    // failed for a cause that may pass and given back to be sent again
  };
  virtual Deliveries Stats() const = 0;
  // Waits until every accepted message has its result; false after `timeout`.
  virtual bool Flush(std::chrono::milliseconds timeout) = 0;
};

// The protocol version in the form the client takes ("2.8.0", "0.10.2.0"):
// empty gives 0.10.2.0; otherwise three numbers joined by dots, four when
// the first is 0. Anything else fails with "解析kafka的version错误:<why>".
core::Result<std::string> KafkaVersion(std::string_view text);

// The client's "acks" setting for `mq.kafka.requiredAcks` (any letter case):
// empty gives "1" (the leader's), or "all" with idempotence; "leader" gives
// "1" and "all" gives "all". Another word, or "leader" with idempotence,
// fails with a text naming the key.
core::Result<std::string> KafkaRequiredAcks(std::string_view required, bool idempotent);

// The client settings of the TLS and SASL keys, in order; empty when
// neither is on (the client's plaintext default).
std::vector<std::pair<std::string, std::string>> KafkaSecurity(const KafkaConfig& cfg);

// The client's partitioner for a balancer name; "" for the client's default,
// "reference" for our own ReferenceHash function.
std::string KafkaPartitioner(std::string_view balancer);

// Partition of a key under "ReferenceHash": FNV-1a, sign bit cleared, modulo.
int32_t ReferenceHashPartition(std::string_view key, int32_t partitions);

// Whether a subscription pattern ("+" one level, "#" the rest) matches a
// "topic/key" text; every other character is matched literally.
bool KafkaPatternMatches(std::string_view pattern, std::string_view topic);

}  // namespace mq
