// A datagram sent to the driver's port arrives as a data message on the
// broker: real UDP, real engine, real MQTT transport and mosquitto.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <mutex>
#include <nlohmann/json.hpp>

#include "sdk/driver/app.h"
#include "sdk/mq/mqtt.h"
#include "service/udp_driver.h"
#include "support/process.h"

namespace {

// Runs the driver inside the test process: an app and a driver are built from settings made in
// code, and a second MQTT client watches the broker. The order matters. The reader subscribes
// first, the driver then opens its port, and only then is one datagram sent over loopback. The
// parse script turns its bytes into an id and two values, the table settings map the id to a
// device and scale the values, and the reader's callback hands the first message to the test
// through a promise.
TEST(EndToEndTest, DatagramToBrokerMessage) {
  sdk::Config cfg;
  cfg.ServiceID = "s1";
  cfg.Project = "p1";
  cfg.Driver = {"d1", "n1"};
  cfg.MQ.MQTT.Host = "127.0.0.1";
  cfg.MQ.MQTT.Port = testsupport::MqttPort();
  cfg.MQ.MQTT.Username = "admin";
  cfg.MQ.MQTT.Password = testsupport::MqttPassword();
  cfg.Log.Output = "stderr";
  auto app = sdk::AppImpl::Create(cfg);
  ASSERT_TRUE(app.ok()) << app.status().message();

  auto reader = mq::NewMQTTClient(cfg.MQ.MQTT);
  ASSERT_TRUE(reader.ok());
  std::promise<std::pair<std::string, std::string>> got;
  // A promise takes one value and a second set_value throws, so later messages under the wildcard
  // are dropped.
  std::once_flag once;
  ASSERT_TRUE(reader->mq
                  ->Consume(core::Context(), {"data", "p1", "#"}, -1,
                            [&](const std::string& topic, const std::vector<std::string>&, std::string_view payload) {
                              std::call_once(once, [&] { got.set_value({topic, std::string(payload)}); });
                            })
                  .ok());

  const int port = testsupport::FreeUdpPort();
  auto driver = service::NewUDPDriver(port);
  // The script returns the id "M7", which customID ties to device meter-7; the published topic and
  // body carry the device's own id.
  const nlohmann::json config = {
      {"device",
       {{"settings",
         {{"parseHandler",
           "function handler(client, data) {"
           "  return [{id: data.toString('ascii', 0, 2), time: 1000,"
           "           values: {temp: data.readInt16BE(2) / 10, raw: data.readUInt16BE(4)}}]; }"}}}}},
      {"tables",
       {{{"id", "t1"},
         {"device",
          {{"tags",
            {{{"id", "temp"}, {"fixed", 1}},
             {{"id", "raw"}, {"tagValue", {{"minRaw", 0}, {"maxRaw", 4095}, {"minValue", 0}, {"maxValue", 100}}}}}}}},
         {"devices", {{{"id", "meter-7"}, {"device", {{"settings", {{"customID", "M7"}}}}}}}}}}}};
  ASSERT_TRUE(driver->Start(core::Context(), **app, config.dump()).ok());

  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(static_cast<uint16_t>(port));
  const uint8_t datagram[] = {'M', '7', 0x00, 0xD7, 0x08, 0x00};  // 21.5 °C, raw 2048
  ::sendto(fd, datagram, sizeof datagram, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  ::close(fd);

  auto fut = got.get_future();
  // The bounded wait makes a lost datagram fail the test instead of hanging it.
  ASSERT_EQ(fut.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  const auto [topic, body] = fut.get();
  EXPECT_EQ(topic, "data/p1/t1/meter-7");
  // Compared as text, so key order and number formatting count too. Bytes 00 D7 are 215, divided
  // by 10 gives 21.5; bytes 08 00 are 2048, and 2048 / 4095 * 100 gives 50.01221001221001.
  EXPECT_EQ(body, R"({"id":"meter-7","cid":"","source":"device","fields":{"raw":50.01221001221001,"temp":21.5},)"
                  R"("time":1000,"fieldTypes":{}})");
  ASSERT_TRUE(driver->Stop(core::Context(), **app).ok());
  reader->close();
}

}  // namespace
