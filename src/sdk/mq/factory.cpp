/*
 * Matches the upper-cased type name against three transports and returns the chosen maker's
 * result, error included.
 */
#include "sdk/mq/factory.h"

#include <string>

#include "core/text.h"
#include "sdk/mq/kafka.h"
#include "sdk/mq/mqtt.h"
#include "sdk/mq/rabbit.h"

namespace mq {

core::Result<Connection> NewMQ(const Config& cfg, core::Clock& clock) {
  const std::string type = core::AsciiUpper(cfg.Type);
  if (type == "MQTT") return NewMQTTClient(cfg.MQTT, cfg.Reconnect.Max, clock);
  if (type == "RABBIT") return NewRabbitClient(cfg.Rabbit, cfg.Reconnect.Max, clock);
  // Unlike the other two, Kafka is not given cfg.Reconnect.Max, so changing it has no effect here.
  if (type == "KAFKA") return NewKafkaClient(cfg.Kafka, clock);
  return core::Error("未知mq类型");
}

}  // namespace mq
