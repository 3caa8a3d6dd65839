// The receive path over real loopback sockets: datagram -> parse script ->
// points -> WritePoints, answers through client.send, restarts.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>

#include "logger/memory_sink.h"
#include "sdk/driver/app.h"
#include "service/parse.h"
#include "service/udp_driver.h"
#include "support/process.h"
#include "service/fakes.h"

namespace service {
namespace {

using testing_fakes::Device;
using testing_fakes::FakeApp;

// One table t1 with the tags temp and len, and two devices that scripts address by customID: d1
// stands for dev-1 and d2 for dev-2.
std::string Config(const std::string& script) {
  nlohmann::json j = {
      {"device", {{"settings", {{"parseHandler", script}, {"writeTimeout", 500}}}}},
      {"tables",
       {{{"id", "t1"},
         {"device", {{"tags", {{{"id", "temp"}}, {{"id", "len"}}}}}},
         {"devices", {{{"id", "dev-1"}, {"device", {{"settings", {{"customID", "d1"}}}}}},
                      {{"id", "dev-2"}, {"device", {{"settings", {{"customID", "d2"}}}}}}}}}}}};
  return j.dump();
}

// The first byte picks the outcome. Without a special byte the script returns two records, the
// second for an unknown device unless the byte is 0xB0. So {0x01, 3} becomes a single point for
// dev-1 with time 3, temp 3 and len 2.
const char* kScript = R"(
function handler(client, data) {
  if (data[0] === 0xEE) throw new Error('bad frame');
  if (data[0] === 0xEF) return;
  if (data[0] === 0xF0) return {ID: 'd1'};
  if (data[0] === 0xA5) { client.send(Buffer.from([0xAA, data[1]])); }
  return [{id: 'd1', time: data[1], values: {temp: data[1], len: data.length, other: 1}},
          {ID: data[0] === 0xB0 ? 'd2' : 'nobody', values: {temp: 1}}];
})";

// The driver is created but not started here, since each test calls Start with its own config.
// driver_ is declared last and so destroyed first, while app_ and sink_ still exist.
class ReceiveTest : public ::testing::Test {
 protected:
  // sink_ already exists when this body runs, so the default logger is in place before the driver
  // is created.
  ReceiveTest() {
    logger::SetDefault(logger::testing::MakeLogger(sink_, true, {}, logger::InfoLevel));
    port_ = testsupport::FreeUdpPort();
    driver_ = NewUDPDriver(port_);
  }
  // The result is dropped because this also runs after tests in which no Start succeeded.
  ~ReceiveTest() override { (void)driver_->Stop(core::Context::Background(), app_); }
  // Keeps only the msg text of each record; a record without a string msg would throw here.
  std::vector<std::string> Messages() {
    std::vector<std::string> out;
    for (const auto& r : sink_->records()) out.push_back(nlohmann::json::parse(r)["msg"]);
    return out;
  }
  bool Logged(const std::string& text) {
    for (const auto& m : Messages()) {
      if (m.find(text) != std::string::npos) return true;
    }
    return false;
  }

  std::shared_ptr<logger::testing::MemorySink> sink_ = std::make_shared<logger::testing::MemorySink>();
  FakeApp app_;
  int port_ = 0;
  std::shared_ptr<UdpDriver> driver_;
};

TEST_F(ReceiveTest, DatagramsBecomePointsInArrivalOrder) {
  ASSERT_TRUE(driver_->Start(core::Context::Background(), app_, Config(kScript)).ok());
  Device dev;
  dev.SendTo(port_, {});                   // empty: warned, not parsed
  dev.SendTo(port_, {0xEE});               // script throws
  dev.SendTo(port_, {0xEF});               // returns nothing
  dev.SendTo(port_, {0xF0});               // a single object
  // The good datagrams go last, so once their points have arrived the bad ones before them have
  // been handled too. The log checks below depend on that order.
  for (uint8_t i = 1; i <= 3; ++i) dev.SendTo(port_, {0x01, i});
  ASSERT_TRUE(app_.WaitFor(3));
  std::lock_guard lk(app_.mu);
  // Each good datagram also carries a record for nobody, which adds no point, so three datagrams
  // give three points and not six.
  ASSERT_EQ(app_.points.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    const entity::Point& p = app_.points[i];
    EXPECT_EQ(p.Table, "t1");
    EXPECT_EQ(p.ID, "dev-1");
    // The script copies data[1] into time, and the datagrams were numbered from 1 while i starts
    // at 0.
    EXPECT_EQ(p.UnixTime, i + 1);
    // The script returns three values, but other matches no tag in Config and is left out.
    ASSERT_EQ(p.Fields.size(), 2u);
    EXPECT_EQ(p.Fields[0].Tag->ID, "temp");
    EXPECT_EQ(*p.Fields[0].Value.get_if<double>(), i + 1);  // numbers arrive as floats
    EXPECT_EQ(*p.Fields[1].Value.get_if<double>(), 2);
  }
  EXPECT_TRUE(Logged("接收到的数据长度为 0"));
  EXPECT_TRUE(Logged("执行数据处理脚本失败"));
  EXPECT_TRUE(Logged("bad frame"));
  EXPECT_TRUE(Logged("数据处理脚本未返回有效数据"));
  EXPECT_TRUE(Logged("数据处理脚本未返回有效对象, json: cannot unmarshal object into Go value of type []service.ParseResult"));
  EXPECT_TRUE(Logged("根据自定义标识未找到设备"));
}

TEST_F(ReceiveTest, LargestDatagramReachesTheScriptWhole) {
  ASSERT_TRUE(driver_->Start(core::Context::Background(), app_, Config(kScript)).ok());
  Device dev;
  // 65507 is the largest UDP payload over IPv4: 65535 less 20 bytes of IP header and 8 of UDP
  // header. The leading 0x01 keeps the script on its normal path.
  std::vector<uint8_t> big(65507, 0x01);
  big[1] = 7;
  dev.SendTo(port_, big);
  ASSERT_TRUE(app_.WaitFor(1));
  std::lock_guard lk(app_.mu);
  // Fields[1] is len, the data.length the script saw, so a truncated datagram would show as a
  // smaller number.
  EXPECT_EQ(*app_.points[0].Fields[1].Value.get_if<double>(), 65507);
}

TEST_F(ReceiveTest, ClientSendAnswersFromTheListeningPort) {
  ASSERT_TRUE(driver_->Start(core::Context::Background(), app_, Config(kScript)).ok());
  Device dev;
  dev.SendTo(port_, {0xA5, 0x42});
  auto [reply, from_port] = dev.Receive();
  EXPECT_EQ(reply, (std::vector<uint8_t>{0xAA, 0x42}));
  // An answer sent from a separate socket would carry another source port.
  EXPECT_EQ(from_port, port_);
}

TEST_F(ReceiveTest, FailedWriteOfOnePointLeavesTheOthers) {
  app_.fail_device = "dev-1";
  ASSERT_TRUE(driver_->Start(core::Context::Background(), app_, Config(kScript)).ok());
  Device dev;
  dev.SendTo(port_, {0xB0, 9});
  // The point whose write fails is recorded by the fake as well, at index 0, so two are awaited
  // and dev-2 is at index 1.
  ASSERT_TRUE(app_.WaitFor(2));
  std::lock_guard lk(app_.mu);
  EXPECT_EQ(app_.points[1].ID, "dev-2");
  // The failure line is written after the failed call returns.
}

TEST_F(ReceiveTest, RestartRebindsTheSamePortWithTheNewScript) {
  ASSERT_TRUE(driver_->Start(core::Context::Background(), app_, Config(kScript)).ok());
  const std::string other = R"(function handler(c, d) { return [{id: 'd2', values: {temp: 100}}]; })";
  // There is no Stop in between: the second Start has to release the port and bind it again. The
  // new script always answers for d2, while the old one would give dev-1 for this datagram.
  ASSERT_TRUE(driver_->Start(core::Context::Background(), app_, Config(other)).ok());
  Device dev;
  dev.SendTo(port_, {0x01, 1});
  ASSERT_TRUE(app_.WaitFor(1));
  std::lock_guard lk(app_.mu);
  EXPECT_EQ(app_.points[0].ID, "dev-2");
}

TEST_F(ReceiveTest, StartFailures) {
  // Only the start of each message is compared, as the engine's own detail may follow. The second
  // case shows that a script of nothing but whitespace counts as empty.
  const struct {
    std::string config;
    std::string err;
  } cases[] = {
      {"{\"tables\": 5}", "解析驱动配置失败, json: cannot unmarshal number 5 into Go struct field DriverInstance.tables of type []model.Model"},
      {Config("   \n "), "数据处理脚本不能为空"},
      {Config("function handler( {"), "解析数据处理脚本失败, SyntaxError"},
  };
  for (const auto& c : cases) {
    const auto st = driver_->Start(core::Context::Background(), app_, c.config);
    EXPECT_EQ(st.message().rfind(c.err, 0), 0u) << st.message();
  }
  // The port is taken by someone else.
  Device squatter;
  const int fd = ::socket(AF_INET6, SOCK_DGRAM, 0);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_any;
  a.sin6_port = htons(static_cast<uint16_t>(port_));
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // The config is valid this time, so the occupied port is the only thing left to fail.
  const auto st = driver_->Start(core::Context::Background(), app_, Config(kScript));
  EXPECT_EQ(st.message().rfind("启动 UDP 服务失败, 监听 ':" + std::to_string(port_) + "' 失败, ", 0), 0u)
      << st.message();
  ::close(fd);
}

}  // namespace
}  // namespace service
