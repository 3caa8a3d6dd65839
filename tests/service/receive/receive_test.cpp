// The receive path over real loopback sockets: datagram -> parse script ->
// points -> WritePoints, answers through client.send, restarts.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "logger/memory_sink.h"
#include "sdk/driver/app.h"
#include "sdk/driver/decode.h"
#include "sdk/metrics/metrics.h"
#include "service/context/managed_context.h"
#include "service/fakes.h"
#include "service/net/log_limit.h"
#include "service/receive/parse.h"
#include "service/script/script_vm.h"
#include "service/udp_driver.h"
#include "support/process.h"
#include "support/wait.h"

namespace service {
namespace {

using testing_fakes::Device;
using testing_fakes::FakeApp;

std::string Config(const std::string& script) {
  nlohmann::json j = {{"device", {{"settings", {{"parseHandler", script}, {"writeTimeout", 500}}}}},
                      {"tables",
                       {{{"id", "t1"},
                         {"device", {{"tags", {{{"id", "temp"}}, {{"id", "len"}}}}}},
                         {"devices",
                          {{{"id", "dev-1"}, {"device", {{"settings", {{"customID", "d1"}}}}}},
                           {{"id", "dev-2"}, {"device", {{"settings", {{"customID", "d2"}}}}}}}}}}}};
  return j.dump();
}

const char* kScript = R"(
function handler(client, data) {
  if (data[0] === 0xEE) throw new Error('bad frame');
  if (data[0] === 0xEF) return;
  if (data[0] === 0xF0) return {ID: 'd1'};
  if (data[0] === 0xA5) { client.send(Buffer.from([0xAA, data[1]])); }
  return [{id: 'd1', time: data[1], values: {temp: data[1], len: data.length, other: 1}},
          {ID: data[0] === 0xB0 ? 'd2' : 'nobody', values: {temp: 1}}];
})";

class ReceiveTest : public ::testing::Test {
 protected:
  ReceiveTest() {
    logger::SetDefault(logger::testing::MakeLogger(sink_, true, {}, logger::InfoLevel));
    port_ = testsupport::FreeUdpPort();
    driver_ = NewUDPDriver(port_);
  }
  ~ReceiveTest() override { (void)driver_->Stop(core::Context(), app_); }
  std::vector<std::string> Messages() {
    std::vector<std::string> out;
    for (const auto& r : sink_->records()) out.push_back(nlohmann::json::parse(r)["msg"]);
    return out;
  }
  bool Logged(const std::string& text) { return CountLogged(text) > 0; }
  size_t CountLogged(const std::string& text) {
    size_t n = 0;
    for (const auto& m : Messages()) n += m.find(text) != std::string::npos;
    return n;
  }

  std::shared_ptr<logger::testing::MemorySink> sink_ = std::make_shared<logger::testing::MemorySink>();
  FakeApp app_;
  int port_ = 0;
  std::shared_ptr<UdpDriver> driver_;
};

TEST_F(ReceiveTest, DatagramsBecomePointsInArrivalOrder) {
  ASSERT_TRUE(driver_->Start(core::Context(), app_, Config(kScript)).ok());
  Device dev;
  dev.SendTo(port_, {});      // empty: warned, not parsed
  dev.SendTo(port_, {0xEE});  // script throws
  dev.SendTo(port_, {0xEF});  // returns nothing
  dev.SendTo(port_, {0xF0});  // a single object
  for (uint8_t i = 1; i <= 3; ++i) dev.SendTo(port_, {0x01, i});
  ASSERT_TRUE(app_.WaitFor(3));
  std::lock_guard lk(app_.mu);
  ASSERT_EQ(app_.points.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    const entity::Point& p = app_.points[i];
    EXPECT_EQ(p.Table, "t1");
    EXPECT_EQ(p.ID, "dev-1");
    EXPECT_EQ(p.UnixTime, i + 1);
    ASSERT_EQ(p.Fields.size(), 2u);
    EXPECT_EQ(p.Fields[0].Tag->ID, "temp");
    EXPECT_EQ(*p.Fields[0].Value.get_if<double>(), i + 1);  // numbers arrive as floats
    EXPECT_EQ(*p.Fields[1].Value.get_if<double>(), 2);
  }
  EXPECT_TRUE(Logged("接收到的数据长度为 0"));
  EXPECT_TRUE(Logged("执行数据处理脚本失败"));
  EXPECT_TRUE(Logged("bad frame"));
  EXPECT_TRUE(Logged("数据处理脚本未返回有效数据"));
  EXPECT_TRUE(Logged("数据处理脚本未返回有效对象, expected an array of records, found object"));
  EXPECT_TRUE(Logged("根据自定义标识未找到设备"));
}

TEST_F(ReceiveTest, LargestDatagramReachesTheScriptWhole) {
  ASSERT_TRUE(driver_->Start(core::Context(), app_, Config(kScript)).ok());
  Device dev;
  std::vector<uint8_t> big(65507, 0x01);
  big[1] = 7;
  dev.SendTo(port_, big);
  ASSERT_TRUE(app_.WaitFor(1));
  std::lock_guard lk(app_.mu);
  EXPECT_EQ(*app_.points[0].Fields[1].Value.get_if<double>(), 65507);
}

TEST_F(ReceiveTest, ClientSendAnswersFromTheListeningPort) {
  ASSERT_TRUE(driver_->Start(core::Context(), app_, Config(kScript)).ok());
  Device dev;
  dev.SendTo(port_, {0xA5, 0x42});
  auto [reply, from_port] = dev.Receive();
  EXPECT_EQ(reply, (std::vector<uint8_t>{0xAA, 0x42}));
  EXPECT_EQ(from_port, port_);
}

TEST_F(ReceiveTest, FailedWriteOfOnePointLeavesTheOthers) {
  app_.fail_device = "dev-1";
  ASSERT_TRUE(driver_->Start(core::Context(), app_, Config(kScript)).ok());
  Device dev;
  dev.SendTo(port_, {0xB0, 9});
  ASSERT_TRUE(app_.WaitFor(2));
  std::lock_guard lk(app_.mu);
  EXPECT_EQ(app_.points[1].ID, "dev-2");
  // The failure line is written after the failed call returns.
}

TEST_F(ReceiveTest, RestartRebindsTheSamePortWithTheNewScript) {
  ASSERT_TRUE(driver_->Start(core::Context(), app_, Config(kScript)).ok());
  const std::string other = R"(function handler(c, d) { return [{id: 'd2', values: {temp: 100}}]; })";
  ASSERT_TRUE(driver_->Start(core::Context(), app_, Config(other)).ok());
  Device dev;
  dev.SendTo(port_, {0x01, 1});
  ASSERT_TRUE(app_.WaitFor(1));
  std::lock_guard lk(app_.mu);
  EXPECT_EQ(app_.points[0].ID, "dev-2");
}

TEST_F(ReceiveTest, StartFailures) {
  const struct {
    std::string config;
    std::string err;
  } cases[] = {
      {"{\"tables\": 5}", "解析驱动配置失败, DriverInstance.tables: expected an array, found number 5"},
      {Config("   \n "), "数据处理脚本不能为空"},
      {Config("function handler(client, data) {\n  return [1, 2;\n}"),
       "解析数据处理脚本失败, SyntaxError: expecting ']' (line 2, column 15)"},
  };
  for (const auto& c : cases) {
    const auto st = driver_->Start(core::Context(), app_, c.config);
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
  const auto st = driver_->Start(core::Context(), app_, Config(kScript));
  EXPECT_EQ(st.message().rfind("启动 UDP 服务失败, 监听 ':" + std::to_string(port_) + "' 失败, ", 0), 0u)
      << st.message();
  ::close(fd);
}

// A start from the instance the driver decoded in the SDK's parse ends as a
// start from the text: the same refusals with the same texts, and a
// configuration that runs.
TEST_F(ReceiveTest, StartFromTheSdksParseEqualsStartFromText) {
  nlohmann::json bad_device_tags = nlohmann::json::parse(Config(kScript));
  bad_device_tags["tables"][0]["devices"][1]["device"]["tags"] = 5;
  nlohmann::json bad_table_tag = nlohmann::json::parse(Config(kScript));
  bad_table_tag["tables"][0]["device"]["tags"][0]["id"] = 7;
  const struct {
    std::string config;
    std::string err;  // empty: it runs
  } cases[] = {
      {bad_device_tags.dump(), "解析驱动配置失败, DriverInstance.tables.devices.device.tags: expected an array"},
      {bad_table_tag.dump(), "解析驱动配置失败, DriverInstance.tables.device.tags.id: "},
      {Config("   \n "), "数据处理脚本不能为空"},
      {Config("function handler( {"), "解析数据处理脚本失败, SyntaxError"},
      {Config(kScript), ""},
  };
  uint8_t n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.config);
    const core::Status from_text = driver_->Start(core::Context(), app_, c.config);
    std::unique_ptr<sdk::StartReader> read = driver_->NewStartReader();
    ASSERT_NE(read, nullptr);
    ASSERT_TRUE(sdk::DecodeStartRequest(c.config, 0, read.get()).ok());
    const core::Status from_read = driver_->StartRead(core::Context(), app_, c.config, std::move(read));
    EXPECT_EQ(from_read.message(), from_text.message());
    EXPECT_EQ(from_read.message().rfind(c.err, 0), 0u) << from_read.message();
    if (!c.err.empty()) continue;
    ASSERT_TRUE(from_read.ok());
    Device dev;
    dev.SendTo(port_, {0x01, ++n});
    ASSERT_TRUE(app_.WaitFor(1));
    std::lock_guard lk(app_.mu);
    EXPECT_EQ(app_.points.back().ID, "dev-1");
    EXPECT_EQ(app_.points.back().UnixTime, n);
  }
}

// Stopping ends the loop without a read failure being logged, however often
// it happens and whether or not datagrams are arriving.
TEST_F(ReceiveTest, StopEndsTheLoopQuietly) {
  std::atomic<bool> sending{true};
  std::thread sender([&] {
    Device dev;
    while (sending) dev.SendTo(port_, {0x01, 1});
  });
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(driver_->Start(core::Context(), app_, Config(kScript)).ok());
    ASSERT_TRUE(driver_->Stop(core::Context(), app_).ok());
  }
  sending = false;
  sender.join();
  EXPECT_FALSE(Logged("读取数据失败"));
  EXPECT_TRUE(Logged("接收数据: 开始接收数据"));
}

// A flood of large bad datagrams writes a bounded log: each record shows at
// most a prefix of its datagram and a kind of record is limited per second,
// with the count of those left out.
TEST_F(ReceiveTest, BadInputFloodWritesABoundedLog) {
  const std::string script = R"(
function handler(client, data) {
  if (data[0] === 0xEE) throw new Error('bad frame ' + 'x'.repeat(100000));
  return [{id: 'd1', values: {temp: 1}}];
})";
  ASSERT_TRUE(driver_->Start(core::Context(), app_, Config(script)).ok());
  Device dev;
  std::vector<uint8_t> junk(60000, 0xEE);
  const auto t0 = std::chrono::steady_clock::now();
  constexpr int kJunk = 300;
  for (int i = 0; i < kJunk; ++i) {
    dev.SendTo(port_, junk);
    if (i % 20 == 19) std::this_thread::sleep_for(std::chrono::milliseconds(2));  // stay within the socket buffer
  }
  dev.SendTo(port_, {0x01});
  ASSERT_TRUE(app_.WaitFor(1));  // everything before it was handled
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  size_t script_failed = 0, parse_failed = 0, bytes = 0;
  for (const auto& r : sink_->records()) {
    bytes += r.size();
    EXPECT_LT(r.size(), 8192u) << r.substr(0, 300);
    const auto j = nlohmann::json::parse(r);
    const std::string msg = j["msg"];
    if (msg.find("执行数据处理脚本失败") != std::string::npos) {
      ++script_failed;
      EXPECT_NE(msg.find("...](60000 bytes)"), std::string::npos) << msg.substr(0, 400);
      EXPECT_NE(msg.find("bad frame xxx"), std::string::npos);
    }
    if (msg.find("解析数据失败, 接收到的数据为 [238 238") != std::string::npos) ++parse_failed;
  }
  const size_t bound = LogLimiter::kPerSecond * (static_cast<size_t>(seconds) + 2);
  EXPECT_GE(script_failed, 1u);
  EXPECT_LE(script_failed, bound) << seconds << " s";
  EXPECT_LE(parse_failed, bound) << seconds << " s";
  EXPECT_LE(bytes, (script_failed + parse_failed + 10) * 8192u);
}

// Results the driver cannot or must not convert fail their datagram with the
// conversion warning; the loop goes on with the next datagram.
TEST_F(ReceiveTest, UnconvertibleResultsFailTheirDatagramOnly) {
  const std::string script = R"(
function handler(client, data) {
  if (data[0] === 1) { var a = []; a.length = 4294967295; return a; }
  if (data[0] === 2) return [{id: 'd1', values: { get temp() { throw new Error('getter x') }, len: 1 }}];
  return [{id: 'd1', values: {temp: 7, len: data.length}}];
})";
  ASSERT_TRUE(driver_->Start(core::Context(), app_, Config(script)).ok());
  Device dev;
  dev.SendTo(port_, {1});
  dev.SendTo(port_, {2});
  dev.SendTo(port_, {3});
  ASSERT_TRUE(app_.WaitFor(1));
  {
    std::lock_guard lk(app_.mu);
    ASSERT_EQ(app_.points.size(), 1u);
    EXPECT_EQ(*app_.points[0].Fields[0].Value.get_if<double>(), 7);
  }
  EXPECT_TRUE(Logged("数据处理脚本未返回有效对象, 数据处理脚本返回结果过大, 超过 100000 个值"));
  EXPECT_TRUE(Logged("数据处理脚本未返回有效对象, Error: getter x"));
}

// Running out of memory while a datagram is handled loses that datagram with
// an error record; the loop and the process go on.
TEST_F(ReceiveTest, OutOfMemoryFailsOneDatagram) {
  app_.throw_device = "dev-2";
  ASSERT_TRUE(driver_->Start(core::Context(), app_, Config(kScript)).ok());
  Device dev;
  dev.SendTo(port_, {0xB0, 1});  // dev-1 written, dev-2 throws
  dev.SendTo(port_, {0x01, 2});  // dev-1 again
  ASSERT_TRUE(app_.WaitFor(3));  // the point handed over when the write threw counts too
  {
    std::lock_guard lk(app_.mu);
    EXPECT_EQ(app_.points[2].ID, "dev-1");
    EXPECT_EQ(app_.points[2].UnixTime, 2);
  }
  EXPECT_TRUE(Logged("解析数据失败, 接收到的数据为 [176 1], 处理数据时内存不足, 数据已丢弃"));
}

// With several receive loops on the port, the datagrams of one sender still
// reach the script and WritePoints in the order they were sent.
TEST_F(ReceiveTest, SeveralLoopsKeepEachSendersOrder) {
  ServerOptions options;
  options.loops = 3;
  driver_ = NewUDPDriver(port_, options);
  const std::string script = R"(
function handler(client, data) {
  return [{id: 'd1', time: data.readUInt32BE(0), values: {temp: client.Port, len: data.length}}];
})";
  ASSERT_TRUE(driver_->Start(core::Context(), app_, Config(script)).ok());
  constexpr int kSenders = 8, kEach = 100;
  std::vector<std::unique_ptr<Device>> devs;
  for (int i = 0; i < kSenders; ++i) devs.push_back(std::make_unique<Device>());
  for (uint32_t seq = 1; seq <= kEach; ++seq) {
    for (auto& d : devs) d->SendTo(port_, {0, 0, static_cast<uint8_t>(seq >> 8), static_cast<uint8_t>(seq)});
  }
  ASSERT_TRUE(app_.WaitFor(kSenders * kEach));
  std::map<int, std::vector<int64_t>> bySender;
  {
    std::lock_guard lk(app_.mu);
    for (const auto& p : app_.points)
      bySender[static_cast<int>(*p.Fields[0].Value.get_if<double>())].push_back(p.UnixTime);
  }
  ASSERT_EQ(bySender.size(), static_cast<size_t>(kSenders));
  for (const auto& [port, seqs] : bySender) {
    ASSERT_EQ(seqs.size(), static_cast<size_t>(kEach)) << port;
    for (int i = 0; i < kEach; ++i) EXPECT_EQ(seqs[i], i + 1) << "sender port " << port;
  }
  size_t loops = 0;
  for (const auto& m : Messages()) loops += m == "接收数据: 开始接收数据";
  EXPECT_EQ(loops, 3u);
}

// With a batch wait the loops pause between reads while datagrams come close
// together: whatever arrives during a pause is read afterwards, every sender's
// datagrams keep their order, a burst larger than one read is taken whole,
// and a loop that found nothing more goes back to waiting for the next one.
TEST_F(ReceiveTest, BatchWaitKeepsEveryDatagramInOrder) {
  const std::string script = R"(
function handler(client, data) {
  return [{id: 'd1', time: data.readUInt32BE(0), values: {temp: client.Port, len: data.length}}];
})";
  for (const int loops : {1, 2}) {
    ServerOptions options;
    options.loops = loops;
    options.batch_wait = std::chrono::milliseconds(20);
    (void)driver_->Stop(core::Context(), app_);
    driver_ = NewUDPDriver(port_, options);
    {
      std::lock_guard lk(app_.mu);
      app_.points.clear();
    }
    ASSERT_TRUE(driver_->Start(core::Context(), app_, Config(script)).ok());
    constexpr int kSenders = 6;
    std::vector<std::unique_ptr<Device>> devs;
    for (int i = 0; i < kSenders; ++i) devs.push_back(std::make_unique<Device>());
    uint32_t seq = 0;
    // Rounds of one datagram, of a few, and of more than one read takes;
    // each round waits until everything before it has arrived.
    for (const int burst : {1, 3, 40, 1, 7, 1}) {
      for (int k = 0; k < burst; ++k) {
        ++seq;
        for (auto& d : devs) d->SendTo(port_, {0, 0, static_cast<uint8_t>(seq >> 8), static_cast<uint8_t>(seq)});
      }
      ASSERT_TRUE(app_.WaitFor(static_cast<size_t>(kSenders) * seq)) << "loops " << loops << ", after " << seq;
    }
    std::map<int, std::vector<int64_t>> bySender;
    {
      std::lock_guard lk(app_.mu);
      for (const auto& p : app_.points)
        bySender[static_cast<int>(*p.Fields[0].Value.get_if<double>())].push_back(p.UnixTime);
    }
    ASSERT_EQ(bySender.size(), static_cast<size_t>(kSenders));
    for (const auto& [port, seqs] : bySender) {
      ASSERT_EQ(seqs.size(), static_cast<size_t>(seq)) << port;
      for (uint32_t i = 0; i < seq; ++i) EXPECT_EQ(seqs[i], i + 1) << "loops " << loops << ", sender port " << port;
    }
  }
}

// A parse script that never returns loses its datagram at the deadline and
// the loop goes on; without a deadline, stop still ends it.
TEST_F(ReceiveTest, ScriptThatNeverReturnsCannotWedgeTheDriver) {
  const std::string script = R"(
function handler(client, data) {
  if (data[0] === 0xEE) { logger.Info('looping for ever'); while (true) {} }
  return [{id: 'd1', time: data[1], values: {temp: 1, len: 1}}];
})";
  for (const int timeout_ms : {200, 0}) {
    ServerOptions options;
    options.parse_timeout = std::chrono::milliseconds(timeout_ms);
    driver_ = NewUDPDriver(port_, options);
    ASSERT_TRUE(driver_->Start(core::Context(), app_, Config(script)).ok());
    Device dev;
    dev.SendTo(port_, {0xEE});
    if (timeout_ms > 0) {
      dev.SendTo(port_, {0x01, 5});
      ASSERT_TRUE(app_.WaitFor(1));
      EXPECT_TRUE(Logged("执行数据处理脚本失败, [238]"));  // dropped with the script-failure warning
    } else {
      ASSERT_TRUE(testsupport::Eventually([&] { return Logged("looping for ever"); }));
    }
    auto stopped = std::async(std::launch::async, [&] { return driver_->Stop(core::Context(), app_); });
    ASSERT_EQ(stopped.wait_for(std::chrono::seconds(20)), std::future_status::ready) << timeout_ms;
    EXPECT_TRUE(stopped.get().ok());
  }
}

// Sends numbered datagrams (a 4-byte big-endian sequence number from 1) at
// a steady rate, from several source ports in turn so that the kernel
// spreads them over the receive loops, until stopped.
class NumberedSender {
 public:
  NumberedSender(int port, int per_second, int sockets) {
    for (int i = 0; i < sockets; ++i) devs_.push_back(std::make_unique<Device>());
    thread_ = std::thread([this, port, per_second] {
      const auto t0 = std::chrono::steady_clock::now();
      uint32_t sent = 0;
      for (auto tick = t0; !stop_; tick += std::chrono::milliseconds(1)) {
        std::this_thread::sleep_until(tick);  // the pace, not a wait for an outcome
        const auto due = static_cast<uint32_t>((tick - t0) / std::chrono::milliseconds(1) * per_second / 1000);
        for (; sent < due; ++sent) {
          const uint32_t seq = sent + 1;
          devs_[sent % devs_.size()]->SendTo(port, {static_cast<uint8_t>(seq >> 24), static_cast<uint8_t>(seq >> 16),
                                                    static_cast<uint8_t>(seq >> 8), static_cast<uint8_t>(seq)});
        }
      }
      sent_ = sent;
    });
  }
  ~NumberedSender() { Stop(); }
  // Stops sending; how many datagrams were sent.
  uint32_t Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return sent_;
  }

 private:
  std::vector<std::unique_ptr<Device>> devs_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  uint32_t sent_ = 0;
};

const char* kNumberedScript = R"(
function handler(client, data) {
  return [{id: 'd1', time: data.readUInt32BE(0), values: {temp: 1, len: data.length}}];
})";

// Start requests with the same configuration while datagrams keep coming:
// every datagram becomes exactly one point, with one receive loop and with
// two, and with loops that pause between reads. (The full figure, 1,000
// datagrams/s and a start every 2 s for 40 s, is measured by
// bench/restart_load.)
TEST_F(ReceiveTest, RestartsOnTheSamePortLoseNoDatagram) {
  const struct {
    int loops;
    std::chrono::microseconds batch_wait;
  } cases[] = {{1, {}}, {2, {}}, {2, std::chrono::milliseconds(2)}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.loops << " loops, batch wait " << c.batch_wait.count() << " us");
    ServerOptions options;
    options.loops = c.loops;
    options.batch_wait = c.batch_wait;
    driver_ = NewUDPDriver(port_, options);
    {
      std::lock_guard lk(app_.mu);
      app_.points.clear();
    }
    const size_t taken_before = CountLogged("沿用上一次启动的");
    const std::string config = Config(kNumberedScript);
    ASSERT_TRUE(driver_->Start(core::Context(), app_, config).ok());
    NumberedSender sender(port_, 1000, 4);
    // A start request after every 200 datagrams that became points.
    constexpr int kStarts = 20;
    constexpr size_t kPointsBetweenStarts = 200;
    for (int i = 0; i < kStarts; ++i) {
      ASSERT_TRUE(app_.WaitFor(kPointsBetweenStarts * static_cast<size_t>(i + 1)));
      const auto st = driver_->Start(core::Context(), app_, config);
      ASSERT_TRUE(st.ok()) << st.message();
    }
    const uint32_t sent = sender.Stop();
    ASSERT_GT(sent, 3000u);
    ASSERT_TRUE(app_.WaitFor(sent)) << app_.points.size() << " of " << sent;
    std::vector<int> seen(sent + 1, 0);
    {
      std::lock_guard lk(app_.mu);
      for (const auto& p : app_.points) {
        ASSERT_GE(p.UnixTime, 1);
        ASSERT_LE(p.UnixTime, sent);
        ++seen[p.UnixTime];
      }
    }
    for (uint32_t seq = 1; seq <= sent; ++seq) EXPECT_EQ(seen[seq], 1) << "datagram " << seq;
    EXPECT_EQ(CountLogged("沿用上一次启动的") - taken_before, static_cast<size_t>(kStarts));
    (void)driver_->Stop(core::Context(), app_);
  }
}

// The switch point: a start waits for the datagram whose script is running
// (it finishes with the old script); the datagrams queued behind it are
// parsed with the new script, none lost.
TEST_F(ReceiveTest, RestartFinishesTheDatagramInHandAndParsesTheQueuedOnesWithTheNewScript) {
  const std::string old_script = R"(
function handler(client, data) {
  if (data[0] === 1) { client.send(Buffer.from([1])); apilib.SleepMill(300); }
  return [{id: 'd1', time: data[1], values: {temp: 1, len: 1}}];
})";
  const std::string new_script = R"(
function handler(client, data) { return [{id: 'd1', time: data[1], values: {temp: 2, len: 2}}]; })";
  ASSERT_TRUE(driver_->Start(core::Context(), app_, Config(old_script)).ok());
  Device dev;
  dev.SendTo(port_, {1, 1});
  ASSERT_EQ(dev.Receive().first, std::vector<uint8_t>{1});  // its script is asleep now
  for (uint8_t i = 2; i <= 4; ++i) dev.SendTo(port_, {0, i});
  ASSERT_TRUE(driver_->Start(core::Context(), app_, Config(new_script)).ok());
  ASSERT_TRUE(app_.WaitFor(4));
  std::lock_guard lk(app_.mu);
  ASSERT_EQ(app_.points.size(), 4u);
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(app_.points[i].UnixTime, i + 1);
    EXPECT_EQ(*app_.points[i].Fields[0].Value.get_if<double>(), i == 0 ? 1 : 2) << "datagram " << i + 1;
  }
}

// A start whose configuration fails is answered with today's error and the
// running configuration serves on: the old script still parses, the driver
// stays ready, and a warning says the new configuration was not taken.
TEST_F(ReceiveTest, RefusedStartKeepsTheRunningConfiguration) {
  const std::string old_script = R"(
function handler(client, data) { return [{id: 'd1', time: data[0], values: {temp: 1, len: 1}}]; })";
  ASSERT_TRUE(driver_->Start(core::Context(), app_, Config(old_script)).ok());
  const struct {
    std::string config;
    std::string err;
  } cases[] = {
      {"{\"tables\": 5}", "解析驱动配置失败, DriverInstance.tables: expected an array, found number 5"},
      {Config("   \n "), "数据处理脚本不能为空"},
      {Config("function handler( {"), "解析数据处理脚本失败, SyntaxError"},
  };
  Device dev;
  uint8_t n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err);
    const size_t warned = CountLogged("启动驱动: 新配置未生效, 驱动继续按上一次启动的配置运行");
    const auto st = driver_->Start(core::Context(), app_, c.config);
    EXPECT_EQ(st.message().rfind(c.err, 0), 0u) << st.message();
    EXPECT_EQ(CountLogged("启动驱动: 新配置未生效, 驱动继续按上一次启动的配置运行"), warned + 1);
    EXPECT_TRUE(driver_->Unready().empty());
    dev.SendTo(port_, {++n});
    ASSERT_TRUE(app_.WaitFor(n));
    std::lock_guard lk(app_.mu);
    EXPECT_EQ(app_.points.back().UnixTime, n);
    EXPECT_EQ(*app_.points.back().Fields[0].Value.get_if<double>(), 1);
  }
}

// With nothing to keep, a failed start leaves the driver not ready, saying
// why (the first line of the start's error); the next good start makes it
// ready again.
TEST_F(ReceiveTest, FailedStartWithNothingToKeepIsNotReady) {
  const auto ready_lines = [] { return metrics::Metrics::Get().Read().not_ready; };
  EXPECT_TRUE(driver_->Unready().empty());  // never started: nothing failed
  const auto st = driver_->Start(core::Context(), app_, Config("function handler( {"));
  ASSERT_FALSE(st.ok());
  ASSERT_EQ(driver_->Unready().size(), 1u);
  const std::string line = driver_->Unready()[0];
  EXPECT_EQ(line.rfind("driver: not running (last start failed: 解析数据处理脚本失败, SyntaxError: ", 0), 0u) << line;
  EXPECT_EQ(line.back(), ')');
  EXPECT_EQ(line.find('\n'), std::string::npos);
  EXPECT_EQ(st.message().rfind(line.substr(40, line.size() - 41), 0), 0u) << st.message();
  const auto reported = ready_lines();
  EXPECT_NE(std::find(reported.begin(), reported.end(), line), reported.end());

  ASSERT_TRUE(driver_->Start(core::Context(), app_, Config(kScript)).ok());
  EXPECT_TRUE(driver_->Unready().empty());
  const auto after = ready_lines();
  EXPECT_EQ(std::find_if(after.begin(), after.end(), [](const std::string& l) { return l.rfind("driver:", 0) == 0; }),
            after.end());
  ASSERT_TRUE(driver_->Stop(core::Context(), app_).ok());

  // The port cannot be bound: not running either, with the bind failure.
  const int fd = ::socket(AF_INET6, SOCK_DGRAM, 0);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_any;
  a.sin6_port = htons(static_cast<uint16_t>(port_));
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_FALSE(driver_->Start(core::Context(), app_, Config(kScript)).ok());
  ::close(fd);
  ASSERT_EQ(driver_->Unready().size(), 1u);
  EXPECT_EQ(
      driver_->Unready()[0].rfind(
          "driver: not running (last start failed: 启动 UDP 服务失败, 监听 ':" + std::to_string(port_) + "' 失败, ", 0),
      0u)
      << driver_->Unready()[0];
}

// A server takes over only a running server's sockets on its own port with
// as many loops; otherwise the old one is stopped and the port bound anew.
TEST_F(ReceiveTest, TakeOverOnlyOnTheSamePortWithAsManyLoops) {
  context::ManagedContext contexts;
  auto program = CompileProgram(kScript, "parser");
  ASSERT_TRUE(program.ok());
  const auto make = [&](int port, int loops) {
    ServerOptions o;
    o.loops = loops;
    return std::make_unique<Server>(port, std::chrono::milliseconds(500), app_, &contexts,
                                    std::make_shared<DeviceMgr>(), *program, "", o);
  };
  auto running = make(port_, 2);
  auto idle = make(port_, 2);
  ASSERT_TRUE(running->start(core::Context()).ok());
  const int other = testsupport::FreeUdpPort();
  EXPECT_TRUE(make(port_, 2)->CanTakeOver(*running));
  EXPECT_FALSE(make(other, 2)->CanTakeOver(*running));
  EXPECT_FALSE(make(port_, 1)->CanTakeOver(*running));
  EXPECT_FALSE(make(port_, 2)->CanTakeOver(*idle));
  running->stop();
  EXPECT_FALSE(make(port_, 2)->CanTakeOver(*running));
}

// A start on the same port waits for the datagram in hand only so long: a
// parse script without a time limit that never returns is stopped after the
// grace, as a stop would, and the new configuration takes the next datagram.
TEST_F(ReceiveTest, StartStopsAScriptThatNeverReturnsAfterTheGrace) {
  const std::string script = R"(
function handler(client, data) {
  if (data[0] === 0xEE) { client.send(Buffer.from([0xEE])); while (true) {} }
  return [{id: 'd1', time: data[1], values: {temp: 1, len: 1}}];
})";
  ServerOptions options;
  options.parse_timeout = std::chrono::milliseconds(0);
  driver_ = NewUDPDriver(port_, options);
  ASSERT_TRUE(driver_->Start(core::Context(), app_, Config(script)).ok());
  Device dev;
  dev.SendTo(port_, {0xEE});
  ASSERT_EQ(dev.Receive().first, std::vector<uint8_t>{0xEE});  // the script is looping now
  dev.SendTo(port_, {0x01, 7});                                // queued behind it
  auto started = std::async(std::launch::async, [&] { return driver_->Start(core::Context(), app_, Config(script)); });
  ASSERT_EQ(started.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_TRUE(started.get().ok());
  EXPECT_TRUE(Logged("执行数据处理脚本失败, [238]"));  // the looping run, stopped
  ASSERT_TRUE(app_.WaitFor(1));
  std::lock_guard lk(app_.mu);
  EXPECT_EQ(app_.points[0].UnixTime, 7);
}

TEST(ServerOptionsTest, ReadFromTheConfiguration) {
  const struct {
    std::string yaml;
    std::map<std::string, std::string> env;
    int64_t buffer;  // -1: the error below
    int loops;
    std::string err;
  } cases[] = {
      {"{}", {}, ServerOptions{}.read_buffer, 1, ""},
      {"server: {readBuffer: 1048576, loops: 2}", {}, 1048576, 2, ""},
      {"server: {readBuffer: 0}", {{"SERVER.LOOPS", "4"}}, 0, 4, ""},
      {"server: {loops: 0}", {}, -1, 0, "配置 server.loops 无效: 0"},
      {"server: {loops: 65}", {}, -1, 0, "配置 server.loops 无效: 65"},
      {"server: {readBuffer: 4MB}", {}, -1, 0, "配置 server.readBuffer 无效: 4MB"},
      {"{}", {{"SERVER.READBUFFER", "-1"}}, -1, 0, "配置 server.readBuffer 无效: -1"},
      {"server: {parseTimeout: 2x}", {}, -1, 0, "配置 server.parseTimeout 无效: 2x"},
  };
  for (const auto& c : cases) {
    testsupport::TempDir dir;
    dir.Write("config.yaml", c.yaml);
    auto lookup = [&](const std::string& n) -> std::optional<std::string> {
      auto it = c.env.find(n);
      return it == c.env.end() ? std::nullopt : std::optional<std::string>(it->second);
    };
    auto loader = sdk::Loader::Load({"--config", dir.path()}, lookup);
    ASSERT_TRUE(loader.ok()) << c.yaml;
    auto o = ReadServerOptions(**loader);
    if (c.buffer < 0) {
      ASSERT_FALSE(o.ok()) << c.yaml;
      EXPECT_EQ(o.status().message(), c.err);
    } else {
      ASSERT_TRUE(o.ok()) << c.yaml << ": " << o.status().message();
      EXPECT_EQ(o->read_buffer, c.buffer) << c.yaml;
      EXPECT_EQ(o->loops, c.loops) << c.yaml;
      EXPECT_EQ(o->parse_timeout, ServerOptions{}.parse_timeout) << c.yaml;
    }
  }
}

TEST(ServerOptionsTest, BatchWaitFromTheConfiguration) {
  const struct {
    std::string yaml;
    int64_t micros;  // -1: the error below
    std::string err;
  } cases[] = {
      {"{}", 0, ""},
      {"server: {batchWait: 1ms}", 1000, ""},
      {"server: {batchWait: 250us}", 250, ""},
      {"server: {batchWait: 0s}", 0, ""},
      {"server: {batchWait: 100ms}", 100000, ""},
      {"server: {batchWait: 101ms}", -1, "配置 server.batchWait 无效: 101ms"},
      {"server: {batchWait: -1ms}", -1, "配置 server.batchWait 无效: -1ms"},
      {"server: {batchWait: 2x}", -1, "配置 server.batchWait 无效: 2x"},
  };
  for (const auto& c : cases) {
    testsupport::TempDir dir;
    dir.Write("config.yaml", c.yaml);
    auto loader = sdk::Loader::Load({"--config", dir.path()}, [](const std::string&) { return std::nullopt; });
    ASSERT_TRUE(loader.ok()) << c.yaml;
    auto o = ReadServerOptions(**loader);
    if (c.micros < 0) {
      ASSERT_FALSE(o.ok()) << c.yaml;
      EXPECT_EQ(o.status().message(), c.err);
    } else {
      ASSERT_TRUE(o.ok()) << c.yaml << ": " << o.status().message();
      EXPECT_EQ(o->batch_wait.count(), c.micros) << c.yaml;
    }
  }
}

// The receive buffer asked for is granted (above the system's cap when the
// process may raise it), and the size granted is logged at start.
TEST_F(ReceiveTest, ReceiveBufferSetting) {
  const int64_t plain = (*UdpSocket::Listen(0))->ReadBuffer();
  int64_t cap = 0;
  std::ifstream("/proc/sys/net/core/rmem_max") >> cap;
  const int64_t ask = 3 << 20;
  const int64_t granted = (*UdpSocket::Listen(0, ListenOptions{false, ask}))->ReadBuffer();
  if (::geteuid() == 0) {
    EXPECT_GE(granted, ask);
  } else {
    EXPECT_GE(granted, std::min(ask, cap));
  }
  EXPECT_GT(granted, plain);
  EXPECT_EQ((*UdpSocket::Listen(0, ListenOptions{false, 0}))->ReadBuffer(), plain);

  ServerOptions options;
  options.read_buffer = ask;
  driver_ = NewUDPDriver(port_, options);
  ASSERT_TRUE(driver_->Start(core::Context(), app_, Config(kScript)).ok());
  EXPECT_TRUE(Logged(fmt::format("的接收缓冲区 {} 字节 (请求 {} 字节)", granted, ask))) << granted;
}

}  // namespace
}  // namespace service
