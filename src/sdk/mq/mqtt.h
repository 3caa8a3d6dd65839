// The MQTT transport: MQTT 3.1.1 over plain TCP, clean session, empty client
// identifier (the broker assigns one), keep-alive 60 s, connect timeout 20 s.
//
// With mq.mqtt.tls.enable the connection is TLS ("ssl://host:port"): the
// broker's certificate is checked against the CA file (or the system's trust
// store) and the host as dialled (the client library cannot check another
// name: tls.serverName must equal the host), an optional client certificate
// is presented. The library reads the files at each connection, so replaced
// certificates take effect at the next reconnection. A failed handshake is
// explained by a trial handshake of our own (sdk/tls/probe.h): logged at
// every failed reconnection as "MQTT TLS 握手失败: host:port: <why>", counted,
// and the first connection's error at start-up.
//
// Built on the client library's synchronous client: a publish (QoS 0) is
// written to the connection on the calling thread, so publishing costs no
// thread hand-over. After a lost connection a reconnecting thread dials
// again (after about 0.5 s, doubling up to a cap of a few seconds, with
// jitter; the pauses are measured on the clock given to NewMQTTClient);
// meanwhile publishes fail with an Unavailable error (mq.h), so that the
// buffering layer above (buffered.h) keeps the messages.
//
// A publish that cannot be handed to the connection for 30 s (the broker
// stopped reading but kept the connection open; measured on the watch clock
// given to NewMQTTClient) fails with the Unavailable error "publish was
// broken by timeout", and the connection is treated as lost and dialled
// again.
//
// Quality of service: 0 unless MQTTConfig::QoS is 1. With 1 every message is
// published with QoS 1 and the transport has an acknowledged side (Acks(),
// mq.h): a tracked message is written like any publish, the broker's PUBACK
// comes later on the library's thread and is reported for the message's tag.
// At most 2,000 tracked messages await their acknowledgement (the library's
// own bound is set to 4,096). The session is clean, so nothing unacknowledged
// survives a lost connection: every such message is reported failed (it may
// have reached the broker) before the reconnection. QoS 1 publishes go out
// one at a time (a lock held for the write), so that the packet identifier
// the library hands out is recorded before it can be handed out again.
//
// Thread-safety: see mq.h; the library serialises the network writes.
// Message handlers and lost callbacks run on the library's background
// thread (the lost callbacks of a broken publish on the reconnecting
// thread), connect callbacks on the reconnecting thread; a handler must not
// subscribe or unsubscribe (the library thread that would read the broker's
// answer is the one running the handler). After the closing
// function returns no handler or callback runs any more and every operation
// fails with the library's not-connected error: closing waits (up to 5 s)
// for a handler or callback under way, and for the lost callback of a
// connection the library found broken just before, which it runs on a
// thread of its own. Closing from within a handler or callback does not
// wait.
#pragma once

#include "sdk/mq/mq.h"

namespace mq {

// `reconnect_max` caps the pause between two attempts to dial a lost broker;
// `clock` (which must outlive the connection) measures those pauses, and
// `watch_clock` (likewise) the 30 s after which a publish that cannot get
// through breaks the connection.
core::Result<Connection> NewMQTTClient(const MQTTConfig& cfg, core::Duration reconnect_max = ReconnectConfig{}.Max,
                                       core::Clock& clock = core::SystemClock(),
                                       core::Clock& watch_clock = core::SystemClock());

// Whether an MQTT topic filter (with + and # wildcards) matches a topic.
bool TopicMatches(std::string_view filter, std::string_view topic);

}  // namespace mq
