// The RabbitMQ transport: one AMQP 0-9-1 connection (heartbeat 10 s, locale
// en_US; TLS with mq.rabbit.tls.enable, "amqps", port 5671 unless one is
// given). With TLS the broker's certificate is checked against the CA file
// (or the system's trust store) and tls.serverName (default: the host); the
// client certificate's files are read at each connection, so replaced ones
// take effect at the next reconnection; a refused handshake is explained by a
// trial handshake (sdk/tls/probe.h), counted, and logged as "RabbitMQ TLS
// 握手失败: host:port: <why>" at every failed attempt. The name sent for
// virtual hosting (SNI) is always the host. Topic parts become a routing key joined by "."; a message
// goes to the exchange named in its token (WithExchange), else to the
// configured exchange, which is declared as a durable topic exchange when the
// connection is made. A subscription reads the queue named in its token
// (WithQueue), else the configured queue.
//
// Channels: every publish uses the one publishing channel of the connection
// (reopened when the broker closes it); each subscription owns a channel,
// whose number is reused after UnSubscription. A publish writes the message
// to the connection and returns without waiting for the broker; a refusal
// that the broker sends later (an unknown exchange, say) is logged.
//
// Publisher confirms (RabbitMQConfig::Confirm): the publishing channel is put
// in confirm mode at every connection, and the transport has an acknowledged
// side (Acks(), mq.h) that sends to the configured exchange. The broker's
// basic.ack (one message or all up to one) is reported for each message's
// tag on the connection thread; a basic.nack is reported as a failure that
// may pass (the message is sent again); a lost connection fails every
// unconfirmed message (it may have reached the broker), and a publishing
// channel closed by the broker refuses them for good. At most 2,000 messages
// await their confirmation.
//
// After a lost connection a connection thread dials again (pauses of 1 s,
// doubling up to mq.reconnect.max, on the injected clock), declares the exchange, renews every subscription and runs
// the connection callbacks (a callback's failure is logged, the transport goes
// on); meanwhile every operation fails with "RabbitMQ 未连接" (an Unavailable
// error for a publish).
//
// Thread-safety: see mq.h. Operations serialise on the connection's lock (a
// publish holds it for the socket write only). Each subscription's handler
// runs on that subscription's own thread, one delivery at a time in arrival
// order; a handler may publish, but must not unsubscribe its own
// subscription and then wait for it. Connection callbacks run on the
// connection thread. After the closing function returns no handler or
// callback runs any more and every operation fails.
#pragma once

#include <string>

#include "core/context.h"
#include "sdk/mq/mq.h"

namespace mq {

// Context fields read by this transport.
struct ExchangeKey {
  using Value = std::string;
};
struct QueueKey {
  using Value = std::string;
};

core::Context WithExchange(const core::Context& ctx, std::string exchange);
core::Context WithQueue(const core::Context& ctx, std::string queue);

// `reconnect_max` caps the pause between two attempts to dial a lost broker;
// `clock` (which must outlive the connection) measures those pauses.
core::Result<Connection> NewRabbitClient(const RabbitMQConfig& cfg,
                                         core::Duration reconnect_max = ReconnectConfig{}.Max,
                                         core::Clock& clock = core::SystemClock());

// Percent-encodes every byte outside the URI's unreserved set.
std::string PercentEncode(std::string_view s);

}  // namespace mq
