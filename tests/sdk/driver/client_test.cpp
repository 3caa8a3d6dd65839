// The driver-manager client against the in-process emulator: envelopes,
// headers, start pre-processing, concurrency, failures, stream and
// connection recovery, health verdicts, platform calls.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include <nlohmann/json.hpp>

#include "dm_emulator/emulator.h"
#include "logger/memory_sink.h"
#include "sdk/driver/client.h"
#include "service/fakes.h"
#include "support/test_driver.h"

namespace sdk {
namespace {

using namespace std::chrono_literals;

int Threads() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
    ::closedir(d);
  }
  return n;
}

class ClientTest : public ::testing::Test {
 protected:
  ClientTest() {
    logger::SetDefault(logger::testing::MakeLogger(sink_, true, {}, logger::InfoLevel));
    auto e = dm::Emulator::Start("127.0.0.1:0");
    EXPECT_TRUE(e.ok());
    emu_ = std::move(*e);
    cfg_.ServiceID = "s1";
    cfg_.Project = "p1";
    cfg_.Driver = {"d1", "驱动"};
    cfg_.DriverGrpc.Host = "127.0.0.1";
    cfg_.DriverGrpc.Port = emu_->port();
    cfg_.DriverGrpc.WaitTime = 50ms;
    cfg_.DriverGrpc.Timeout = 10s;
    cfg_.DriverGrpc.Limit = 100;
    cfg_.DriverGrpc.Health = {2s, 3};
  }
  ~ClientTest() override {
    client_.reset();
    emu_->Stop();
  }
  void StartClient() {
    client_ = Client::Start(app_, driver_, cfg_, tables_);
    ASSERT_TRUE(emu_->WaitStreams(7, 10s)) << emu_->OpenStreams();
  }
  std::string Reply(const core::Result<std::string>& id) {
    EXPECT_TRUE(id.ok()) << id.status().message();
    if (!id.ok()) return "";
    return emu_->WaitReply(*id, 10s).value_or("<no reply>");
  }
  bool Logged(const std::string& text) {
    for (const auto& r : sink_->records()) {
      if (r.find(text) != std::string::npos) return true;
    }
    return false;
  }
  int CountLogged(const std::string& text) {
    int n = 0;
    for (const auto& r : sink_->records()) n += r.find(text) != std::string::npos;
    return n;
  }
  bool WaitLogged(const std::string& text, std::chrono::milliseconds timeout = 10s) {
    for (auto end = std::chrono::steady_clock::now() + timeout; std::chrono::steady_clock::now() < end;) {
      if (Logged(text)) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  std::shared_ptr<logger::testing::MemorySink> sink_ = std::make_shared<logger::testing::MemorySink>();
  std::unique_ptr<dm::Emulator> emu_;
  Config cfg_;
  DeviceTables tables_;
  service::testing_fakes::FakeApp app_;
  std::shared_ptr<testsupport::TestDriver> driver_ = std::make_shared<testsupport::TestDriver>();
  std::unique_ptr<Client> client_;
};

TEST_F(ClientTest, EveryStreamAnswersWithItsEnvelope) {
  // Written by handler threads; the reply travels through gRPC, whose own
  // synchronisation the sanitizer does not see, so reads take the lock too.
  std::mutex mu;
  std::atomic<int> proxyCalls{0};
  HttpHeaders seenHeaders{{"x", {}}};
  const auto headersSeen = [&] {
    std::lock_guard lk(mu);
    return seenHeaders;
  };
  driver_->schema = [](auto&) { return std::string("{\"a\":\"<b>\"}"); };
  driver_->run = [](auto&, const Command& c) -> core::Result<ResultValue> {
    return ResultValue{{"table", c.Table}, {"id", c.Id}, {"serialNo", c.SerialNo}, {"command", c.Command}};
  };
  driver_->writeTag = [](auto&, const Command&) -> core::Result<ResultValue> { return core::Error("不支持数据点写入"); };
  driver_->batchRun = [](auto&, const BatchCommand& c) -> core::Result<ResultValue> { return ResultValue(c.Ids); };
  driver_->debug = [](auto&, std::string_view d) -> core::Result<ResultValue> { return ResultValue(std::string(d)); };
  driver_->httpProxy = [&](auto&, const std::string& type, const HttpHeaders& h,
                           std::string_view) -> core::Result<ResultValue> {
    ++proxyCalls;
    std::lock_guard lk(mu);
    seenHeaders = h;
    return ResultValue(type);
  };
  StartClient();

  EXPECT_EQ(Reply(emu_->Schema()), R"({"code":200,"error":"","result":"{\"a\":\"\u003cb\u003e\"}"})");
  EXPECT_EQ(Reply(emu_->StartDriver(R"({"tables":[]})")), R"({"code":200,"error":"","result":null})");
  EXPECT_EQ(Reply(emu_->Run("t1", "d1", "s1", R"({"x":1})")),
            R"({"code":200,"error":"","result":{"command":"{\"x\":1}","id":"d1","serialNo":"s1","table":"t1"}})");
  EXPECT_EQ(Reply(emu_->Run("t1", "d1", "s1", "{}", true)), R"({"code":400,"error":"不支持数据点写入","result":null})");
  EXPECT_EQ(Reply(emu_->BatchRun("t1", {"d1", "d2"}, "s2", "{}")), R"({"code":200,"error":"","result":["d1","d2"]})");
  EXPECT_EQ(Reply(emu_->Debug("ping")), R"({"code":200,"error":"","result":"ping"})");
  EXPECT_EQ(Reply(emu_->HttpProxy("get", "", "")), R"({"code":200,"error":"","result":"get"})");
  EXPECT_TRUE(headersSeen().empty());
  EXPECT_EQ(Reply(emu_->HttpProxy("get", R"({"A":["1","2"]})", "")), R"({"code":200,"error":"","result":"get"})");
  EXPECT_EQ(headersSeen(), (HttpHeaders{{"A", {"1", "2"}}}));
  const std::string bad = Reply(emu_->HttpProxy("get", "[1]", ""));
  EXPECT_EQ(bad.rfind(R"({"code":400,"error":"httpProxy流错误:)", 0), 0u) << bad;
  EXPECT_EQ(proxyCalls.load(), 2);

  // Stream headers: each value is the hex form of the UTF-8 text.
  const auto h = emu_->Headers("RunStream");
  EXPECT_EQ(h.at("serviceid"), "7331");
  EXPECT_EQ(h.at("projectid"), "7031");
  EXPECT_EQ(h.at("driverid"), "6431");
  EXPECT_EQ(h.at("drivername"), "e9a9b1e58aa8");
}

TEST_F(ClientTest, StartRequestIsPreprocessedBeforeTheDriverRuns) {
  std::atomic<int> starts{0};
  std::atomic<bool> debugAtStart{false};
  driver_->start = [&](auto&, std::string_view) {
    ++starts;
    debugAtStart = logger::IsLevelEnabled(logger::DebugLevel);
    return core::Status::Ok();
  };
  cfg_.GroupID.Set("g0");
  StartClient();

  const std::string notJson = Reply(emu_->StartDriver("not json"));
  EXPECT_EQ(notJson.rfind(R"({"code":400,"error":")", 0), 0u) << notJson;
  EXPECT_EQ(starts.load(), 0);

  const char* first = R"({"debug":true,"groupId":"","tables":[{"id":"t1","devices":[{"id":"d1"}]},
                          {"id":"t2","devices":[{"id":"d1"},{"id":"d2"}]}]})";
  EXPECT_EQ(Reply(emu_->StartDriver(first)), R"({"code":200,"error":"","result":null})");
  EXPECT_TRUE(debugAtStart.load());
  EXPECT_EQ(cfg_.GroupID.Get(), "g0");  // an empty groupId keeps the configured group
  EXPECT_EQ(tables_.TableOf("d1").status().message(), "传入表id为空且在配置中找到多个表id");
  EXPECT_EQ(*tables_.TableOf("d2"), "t2");

  const char* second = R"({"debug":false,"groupId":"g9","tables":[{"id":"t3","devices":[{"id":"d1"}]}]})";
  EXPECT_EQ(Reply(emu_->StartDriver(second)), R"({"code":200,"error":"","result":null})");
  EXPECT_FALSE(debugAtStart.load());
  EXPECT_EQ(cfg_.GroupID.Get(), "g9");
  EXPECT_EQ(*tables_.TableOf("d1"), "t3");
  EXPECT_FALSE(tables_.TableOf("d2").ok());
  EXPECT_EQ(starts.load(), 2);
  logger::SetLevel(logger::InfoLevel);
}

TEST_F(ClientTest, SlowRequestDoesNotHoldUpTheNextAndFailuresBecome400) {
  driver_->run = [](auto&, const Command& c) -> core::Result<ResultValue> {
    if (c.Id == "slow") std::this_thread::sleep_for(500ms);
    if (c.Id == "boom") throw std::runtime_error("boom");
    return ResultValue(c.Id);
  };
  StartClient();
  auto slow = emu_->Run("t1", "slow", "s1", "{}");
  auto fast = emu_->Run("t1", "fast", "s2", "{}");
  ASSERT_TRUE(slow.ok() && fast.ok());
  EXPECT_EQ(Reply(slow), R"({"code":200,"error":"","result":"slow"})");
  EXPECT_EQ(Reply(fast), R"({"code":200,"error":"","result":"fast"})");
  const auto order = emu_->ReplyOrder();
  ASSERT_EQ(order.size(), 2u);
  EXPECT_EQ(order[0], *fast);

  EXPECT_EQ(Reply(emu_->Run("t1", "boom", "s3", "{}")), R"({"code":400,"error":"boom","result":null})");
  EXPECT_TRUE(Logged("boom"));
  EXPECT_EQ(Reply(emu_->Debug("still here")), R"({"code":200,"error":"","result":null})");
}

TEST_F(ClientTest, StreamClosedByTheManagerIsOpenedAgain) {
  cfg_.DriverGrpc.Health.Retry = 1000;  // no stream-count check during this test
  StartClient();
  const int opens = emu_->StreamOpens();
  emu_->CloseStream("RunStream");
  ASSERT_TRUE(WaitLogged("执行指令: stream创建错误"));
  ASSERT_TRUE(emu_->WaitStreams(7, 10s));
  EXPECT_EQ(emu_->StreamOpens(), opens + 1);
  for (int i = 0; i < 100 && client_->streamCount() != 7; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(client_->streamCount(), 7);
  EXPECT_EQ(Reply(emu_->Run("t1", "d1", "s1", "{}")), R"({"code":200,"error":"","result":null})");
}

TEST_F(ClientTest, HealthVerdicts) {
  emu_->SetHealth(1, {{1, "start failed"}, {2, "run failed"}, {9, "other"}});
  StartClient();
  ASSERT_TRUE(WaitLogged("健康检查: code=Run,错误=run failed"));
  EXPECT_TRUE(Logged("健康检查: code=Start,错误=start failed"));
  EXPECT_TRUE(Logged("健康检查: code=9,错误=other"));

  // NOT_SERVING keeps the connection without a line.
  emu_->SetHealth(2);
  const int checks = emu_->HealthChecks();
  for (int i = 0; i < 500 && emu_->HealthChecks() < checks + 3; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(CountLogged("服务端未找到本驱动服务"), 0);
  const int opens = emu_->StreamOpens();

  // SERVICE_UNKNOWN closes the connection; it is dialled again.
  emu_->SetHealth(3);
  ASSERT_TRUE(WaitLogged("健康检查: 服务端未找到本驱动服务"));
  for (int i = 0; i < 500 && emu_->StreamOpens() < opens + 7; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_GE(emu_->StreamOpens(), opens + 7);
}

TEST_F(ClientTest, FailedRequestsWithoutRetryAbandonTheConnectionAndThreadsStayBounded) {
  cfg_.DriverGrpc.Health.Retry = 0;
  emu_->SetHealth(1, {}, true);  // every health call fails
  StartClient();
  ASSERT_TRUE(WaitLogged("健康检查: 健康检查第 1 次错误"));
  EXPECT_FALSE(Logged("健康检查第 2 次错误"));
  const int base = Threads();
  // Many reconnections: the thread count must not grow with them.
  for (int i = 0; i < 5000 && emu_->StreamOpens() < 7 * 50; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_GE(emu_->StreamOpens(), 7 * 50);
  EXPECT_LE(Threads(), base + 10);
}

TEST_F(ClientTest, UnreachableManagerIsRetried) {
  cfg_.DriverGrpc.Port = 1;  // nothing listens there
  client_ = Client::Start(app_, driver_, cfg_, tables_);
  ASSERT_TRUE(WaitLogged("schema: stream创建错误"));
  EXPECT_EQ(client_->streamCount(), 0);
  ASSERT_TRUE(WaitLogged("健康检查: 健康检查第 4 次错误"));
  ASSERT_TRUE(WaitLogged("连接driver: 配置={Host:127.0.0.1 Port:1 "));
}

TEST_F(ClientTest, ManagerThatDisappearsIsFoundAgainWhenItReturns) {
  cfg_.DriverGrpc.Health.Retry = 0;
  StartClient();
  const int port = emu_->port();
  emu_->Stop();
  ASSERT_TRUE(WaitLogged("执行指令: stream创建错误"));
  for (int i = 0; i < 100 && client_->streamCount() != 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(client_->streamCount(), 0);
  auto back = dm::Emulator::Start("127.0.0.1:" + std::to_string(port));
  ASSERT_TRUE(back.ok()) << back.status().message();
  emu_ = std::move(*back);
  ASSERT_TRUE(emu_->WaitStreams(7, 20s));
  EXPECT_EQ(Reply(emu_->Schema()), R"({"code":200,"error":"","result":""})");
}

TEST_F(ClientTest, ManagerThatAnswersNothingIsAbandonedAndDialledAgain) {
  // A TCP listener that accepts connections and never speaks.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ::listen(fd, 16);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  cfg_.DriverGrpc.Port = ntohs(a.sin_port);
  cfg_.DriverGrpc.Health = {200ms, 0};
  client_ = Client::Start(app_, driver_, cfg_, tables_);
  ASSERT_TRUE(WaitLogged("健康检查: 健康检查第 1 次错误"));
  for (int i = 0; i < 500 && CountLogged("连接driver: 配置=") < 2; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_GE(CountLogged("连接driver: 配置="), 2);
  EXPECT_EQ(client_->streamCount(), 0);
  client_.reset();
  ::close(fd);
}

TEST_F(ClientTest, PlatformCalls) {
  StartClient();
  const auto ctx = core::Context::Background();
  EXPECT_EQ(client_->WriteEvent(ctx, {"t1", "d1", "", 5, nullptr}).message(), "表、设备或事件ID为空");
  EXPECT_EQ(client_->RunLog(ctx, {}).message(), "流水号为空");
  EXPECT_EQ(client_->UpdateTableData(ctx, "", "d1", {}).message(), "表或记录id为空");
  nlohmann::json dst;
  EXPECT_EQ(client_->FindDevice(ctx, "t1", "", &dst).message(), "设备ID为空");
  for (const auto& c : emu_->Calls()) EXPECT_EQ(c.method, "HealthCheck");  // no call was made

  ASSERT_TRUE(client_->WriteEvent(ctx, {"t1", "d1", "e1", 7, {{"v", 1}}}).ok());
  ASSERT_TRUE(client_->RunLog(ctx, {"s1", "ok", 5, ""}).ok());
  emu_->SetUnaryReply("UpdateTableData", true, "", R"({"n":1})");
  ASSERT_TRUE(client_->UpdateTableData(ctx, "t1", "d1", {{"a", 1}}).ok());
  emu_->SetUnaryReply("UpdateTableData", true, "", "");
  EXPECT_FALSE(client_->UpdateTableData(ctx, "t1", "d1", {{"a", 1}}).ok());
  emu_->SetUnaryReply("FindTableData", true, "", R"({"id":"d1","name":"meter"})");
  ASSERT_TRUE(client_->FindDevice(ctx, "", "d1", &dst).ok());
  EXPECT_EQ(dst["name"], "meter");
  emu_->SetUnaryReply("FindTableData", true, "", "{oops");
  EXPECT_EQ(client_->FindDevice(ctx, "", "d1", &dst).message().rfind("解析请求结果错误: ", 0), 0u);
  emu_->SetUnaryReply("CommandLog", false, "100% wrong", "");
  EXPECT_EQ(client_->RunLog(ctx, {"s1", "ok", 5, ""}).message(), "100% wrong");

  std::vector<dm::Call> calls;
  for (const auto& c : emu_->Calls()) {
    if (c.method != "HealthCheck") calls.push_back(c);
  }
  ASSERT_GE(calls.size(), 4u);
  EXPECT_EQ(calls[0].method, "Event");
  EXPECT_EQ(calls[0].project, "p1");
  EXPECT_EQ(calls[0].data, R"({"table":"t1","id":"d1","eventId":"e1","time":7,"data":{"v":1}})");
  EXPECT_EQ(calls[1].data, R"({"serialNo":"s1","status":"ok","time":5,"desc":""})");
  EXPECT_EQ(calls[2].data, R"({"table":"t1","id":"d1","data":{"a":1}})");
  EXPECT_EQ(calls[4].method, "FindTableData");
  EXPECT_EQ(calls[4].data, "/d1");
}

}  // namespace
}  // namespace sdk
