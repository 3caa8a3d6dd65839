// The whole process against the driver-manager emulator: the binary connects,
// answers schema and start requests, turns a datagram into a data message on
// mosquitto and a run request into a datagram for the device.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <mutex>
#include <nlohmann/json.hpp>

#include "dm_emulator/emulator.h"
#include "integration/e2e_driver.h"
#include "model/schema.h"
#include "sdk/mq/mq.h"
#include "service/fakes.h"
#include "support/process.h"

namespace {

using namespace std::chrono_literals;

TEST(PlatformEndToEndTest, ManagerStartsTheDriverAndDataAndCommandsFlow) {
  auto emu = dm::Emulator::Start("127.0.0.1:0");
  ASSERT_TRUE(emu.ok());
  const int udp = testsupport::FreeUdpPort();
  testsupport::TempDir dir;
  dir.Write("config.yaml", testsupport::DriverConfig(udp, (*emu)->port(), testsupport::MqttSection()));
  testsupport::Process p({testsupport::DriverBinary(), "--config", dir.path()},
                         {{"CONFIG_PORT", std::nullopt}, {"MQ.MQTT.PASSWORD", std::nullopt}});
  ASSERT_TRUE((*emu)->WaitStreams(7, 20s)) << p.Output();

  auto schema = (*emu)->Schema();
  ASSERT_TRUE(schema.ok());
  const auto schemaReply = (*emu)->WaitReply(*schema, 10s);
  ASSERT_TRUE(schemaReply.has_value());
  const auto envelope = nlohmann::json::parse(*schemaReply);
  EXPECT_EQ(envelope["code"], 200);
  EXPECT_EQ(envelope["result"], model::Schema());

  service::testing_fakes::Device device;
  auto start = (*emu)->StartDriver(testsupport::OneDeviceInstance(device.port()).dump());
  ASSERT_TRUE(start.ok());
  EXPECT_EQ((*emu)->WaitReply(*start, 10s).value_or(""), R"({"code":200,"error":"","result":null})") << p.Output();

  auto reader = mq::NewMQTTClient([] {
    mq::MQTTConfig c;
    c.Host = "127.0.0.1";
    c.Port = testsupport::MqttPort();
    c.Username = "admin";
    c.Password = testsupport::MqttPassword();
    return c;
  }());
  ASSERT_TRUE(reader.ok());
  std::promise<std::string> got;
  std::once_flag once;
  ASSERT_TRUE(reader->mq
                  ->Consume(core::Context(), {"data", "p1", "t1", "dev-1"}, -1,
                            [&](const std::string&, const std::vector<std::string>&, std::string_view body) {
                              std::call_once(once, [&] { got.set_value(std::string(body)); });
                            })
                  .ok());
  device.SendTo(udp, {42});
  auto fut = got.get_future();
  ASSERT_EQ(fut.wait_for(10s), std::future_status::ready) << p.Output();
  const auto body = nlohmann::json::parse(fut.get());
  EXPECT_EQ(body["fields"]["v"], 42);

  auto run = (*emu)->Run("t1", "dev-1", "s-9", R"({"id":"c1","name":"open"})");
  ASSERT_TRUE(run.ok());
  EXPECT_EQ((*emu)->WaitReply(*run, 10s).value_or(""), R"({"code":200,"error":"","result":{}})");
  const auto [bytes, from] = device.Receive();
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "open");

  p.Signal(SIGTERM);
  EXPECT_EQ(p.Wait().code, 0);
  reader->close();
}

}  // namespace
