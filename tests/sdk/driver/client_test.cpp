// The driver-manager client against the in-process emulator: envelopes,
// headers, start pre-processing, concurrency, failures, stream and
// connection recovery, health verdicts, platform calls.
#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <new>
#include <stdexcept>
#include <system_error>
#include <thread>

#include <nlohmann/json.hpp>

#include "dm_emulator/emulator.h"
#include "logger/memory_sink.h"
#include "manager_setup.h"
#include "sdk/driver/client.h"
#include "service/fakes.h"
#include "support/gate.h"
#include "support/status_matchers.h"
#include "support/test_driver.h"
#include "support/wait.h"

namespace sdk {
namespace {

using ::testing::StartsWith;
using testsupport::IsOk;
using testsupport::StatusIs;
using namespace std::chrono_literals;

// Every wait below is on an event, bounded generously so that a loaded
// machine is slow but never wrong.
constexpr auto kWait = 30s;

// Counts this process's threads from the Linux directory that holds one entry per thread. Names
// beginning with a dot are the directory's own links and are skipped. The result is 0 if the
// directory cannot be opened.
int Threads() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
    ::closedir(d);
  }
  return n;
}

// Gives each test its own emulator, configuration, tables and driver. The constructor starts the
// emulator but not the client, so a test can first change cfg_ and set the driver callbacks that
// handler threads will call.
class ClientTest : public ::testing::Test {
 protected:
  ClientTest() {
    logger::SetDefault(logger::testing::MakeLogger(sink_, true, {}, logger::InfoLevel));
    emu_ = testsupport::StartManager();
    cfg_ = testsupport::ManagerClientConfig(emu_->port(), 50ms, 2s);
  }
  ~ClientTest() override {
    // The client goes first, while the emulator still runs, so that its shutdown does not meet a
    // vanished manager and begin reconnecting.
    client_.reset();
    emu_->Stop();
  }
  void StartClient(const ClientOptions& options = {}) {
    client_ = Client::Start(app_, driver_, cfg_, tables_, options);
    // A complete connection has seven streams, and requests are sent once all are open. A failed
    // assertion leaves this helper but not the test that called it.
    ASSERT_TRUE(emu_->WaitStreams(7, kWait)) << emu_->OpenStreams();
  }
  // Waits for the answer to a request the emulator has sent. A request that failed gives an empty
  // string and a missing answer gives a marker, so the caller's comparison fails with readable
  // text.
  std::string Reply(const core::Result<std::string>& id) {
    EXPECT_THAT(id, IsOk());
    if (!id.ok()) return "";
    return emu_->WaitReply(*id, kWait).value_or("<no reply>");
  }
  bool Logged(const std::string& text) {
    for (const auto& r : sink_->records()) {
      if (r.find(text) != std::string::npos) return true;
    }
    return false;
  }
  // Counts records that contain the text; several matches within one record count once.
  int CountLogged(const std::string& text) {
    int n = 0;
    for (const auto& r : sink_->records()) n += r.find(text) != std::string::npos;
    return n;
  }
  bool WaitLogged(const std::string& text, std::chrono::milliseconds timeout = kWait) {
    return testsupport::Eventually([&] { return Logged(text); }, timeout);
  }

  std::shared_ptr<logger::testing::MemorySink> sink_ = std::make_shared<logger::testing::MemorySink>();
  std::unique_ptr<dm::Emulator> emu_;
  Config cfg_;
  DeviceTables tables_;
  service::testing_fakes::FakeApp app_;
  std::shared_ptr<testsupport::TestDriver> driver_ = std::make_shared<testsupport::TestDriver>();
  core::ManualClock clock_;  // for the tests that move time themselves
  // Declared last and therefore destroyed first, before the application, configuration, tables and
  // clock that it works with.
  std::unique_ptr<Client> client_;
};

TEST_F(ClientTest, EveryStreamAnswersWithItsEnvelope) {
  // Written by handler threads; the reply travels through gRPC, whose own
  // synchronisation the sanitizer does not see, so reads take the lock too.
  std::mutex mu;
  std::atomic<int> proxyCalls{0};
  // Starts with an entry in it, so that finding it empty later proves the driver was given an
  // empty map and not that nothing was stored.
  HttpHeaders seenHeaders{{"x", {}}};
  const auto headersSeen = [&] {
    std::lock_guard lk(mu);
    return seenHeaders;
  };
  driver_->schema = [](auto&) { return std::string("{\"a\":\"<b>\"}"); };
  // Echoes the decoded request, so the reply shows that each argument landed in its own field.
  driver_->run = [](auto&, const Command& c) -> core::Result<ResultValue> {
    return ResultValue{{"table", c.Table}, {"id", c.Id}, {"serialNo", c.SerialNo}, {"command", c.Command}};
  };
  driver_->writeTag = [](auto&, const Command&) -> core::Result<ResultValue> {
    return core::Error("不支持数据点写入");
  };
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
  // The last argument marks the request as a tag write, which goes to writeTag instead of run. The
  // driver's error becomes a 400 envelope with a null result.
  EXPECT_EQ(Reply(emu_->Run("t1", "d1", "s1", "{}", true)), R"({"code":400,"error":"不支持数据点写入","result":null})");
  EXPECT_EQ(Reply(emu_->BatchRun("t1", {"d1", "d2"}, "s2", "{}")), R"({"code":200,"error":"","result":["d1","d2"]})");
  EXPECT_EQ(Reply(emu_->Debug("ping")), R"({"code":200,"error":"","result":"ping"})");
  EXPECT_EQ(Reply(emu_->HttpProxy("get", "", "")), R"({"code":200,"error":"","result":"get"})");
  EXPECT_TRUE(headersSeen().empty());
  EXPECT_EQ(Reply(emu_->HttpProxy("get", R"({"A":["1","2"]})", "")), R"({"code":200,"error":"","result":"get"})");
  EXPECT_EQ(headersSeen(), (HttpHeaders{{"A", {"1", "2"}}}));
  // Headers must be a JSON object. An array is refused before the driver is called, which is why
  // the call count below stays at 2.
  const std::string bad = Reply(emu_->HttpProxy("get", "[1]", ""));
  EXPECT_EQ(bad.rfind(R"({"code":400,"error":"httpProxy流错误:)", 0), 0u) << bad;
  EXPECT_EQ(proxyCalls.load(), 2);

  // Stream headers: each value is the hex form of the UTF-8 text.
  const auto h = emu_->Headers("RunStream");
  // For example, s is 0x73 and 1 is 0x31, so s1 is sent as 7331. The driver name is two characters
  // of three bytes each and gives twelve digits.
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
    // Read inside the callback, because the request's debug flag has to be in force before the
    // driver starts.
    debugAtStart = logger::IsLevelEnabled(logger::DebugLevel);
    return core::Status::Ok();
  };
  cfg_.GroupID.Set("g0");
  StartClient();

  // Text that is not JSON is answered with 400 and does not reach the driver, so the count stays
  // at zero.
  const std::string notJson = Reply(emu_->StartDriver("not json"));
  EXPECT_EQ(notJson.rfind(R"({"code":400,"error":")", 0), 0u) << notJson;
  EXPECT_EQ(starts.load(), 0);

  const char* first = R"({"debug":true,"groupId":"","tables":[{"id":"t1","devices":[{"id":"d1"}]},
                          {"id":"t2","devices":[{"id":"d1"},{"id":"d2"}]}]})";
  EXPECT_EQ(Reply(emu_->StartDriver(first)), R"({"code":200,"error":"","result":null})");
  EXPECT_TRUE(debugAtStart.load());
  EXPECT_EQ(cfg_.GroupID.Get(), "g0");  // an empty groupId keeps the configured group
  // Device d1 is listed under both t1 and t2, so its table cannot be chosen; d2 appears once and
  // resolves to t2.
  EXPECT_THAT(tables_.TableOf("d1"), StatusIs("传入表id为空且在配置中找到多个表id"));
  EXPECT_EQ(*tables_.TableOf("d2"), "t2");

  const char* second = R"({"debug":false,"groupId":"g9","tables":[{"id":"t3","devices":[{"id":"d1"}]}]})";
  EXPECT_EQ(Reply(emu_->StartDriver(second)), R"({"code":200,"error":"","result":null})");
  EXPECT_FALSE(debugAtStart.load());
  EXPECT_EQ(cfg_.GroupID.Get(), "g9");
  // A new start request replaces the table cache instead of adding to it: d1 now belongs to t3
  // alone, and d2 is no longer known.
  EXPECT_EQ(*tables_.TableOf("d1"), "t3");
  EXPECT_FALSE(tables_.TableOf("d2").ok());
  EXPECT_EQ(starts.load(), 2);
  logger::SetLevel(logger::InfoLevel);
}

TEST_F(ClientTest, SlowRequestDoesNotHoldUpTheNextAndFailuresBecome400) {
  testsupport::Gate slowGate;
  // The device ID selects the behaviour: one waits at the gate, two throw, and any other is echoed
  // at once.
  driver_->run = [&](auto&, const Command& c) -> core::Result<ResultValue> {
    if (c.Id == "slow") slowGate.Wait();
    if (c.Id == "boom") throw std::runtime_error("boom");
    if (c.Id == "oom") throw std::bad_alloc();
    return ResultValue(c.Id);
  };
  StartClient();
  auto slow = emu_->Run("t1", "slow", "s1", "{}");
  // The slow request must already be inside the driver before the fast one is sent, or their order
  // would prove nothing.
  ASSERT_TRUE(slowGate.AwaitWaiting(1));
  auto fast = emu_->Run("t1", "fast", "s2", "{}");
  ASSERT_TRUE(slow.ok() && fast.ok());
  // The fast one is answered while the slow one is still in the driver.
  EXPECT_EQ(Reply(fast), R"({"code":200,"error":"","result":"fast"})");
  slowGate.Open();
  EXPECT_EQ(Reply(slow), R"({"code":200,"error":"","result":"slow"})");
  // The emulator's own record of arrivals confirms that the fast answer overtook the slow one on
  // the same stream.
  const auto order = emu_->ReplyOrder();
  ASSERT_EQ(order.size(), 2u);
  EXPECT_EQ(order[0], *fast);

  // An exception thrown by the driver turns into a 400 answer carrying its what() text and must
  // not end the handler's process.
  EXPECT_EQ(Reply(emu_->Run("t1", "boom", "s3", "{}")), R"({"code":400,"error":"boom","result":null})");
  EXPECT_TRUE(Logged("boom"));
  EXPECT_EQ(Reply(emu_->Run("t1", "oom", "s4", "{}")), R"({"code":400,"error":"std::bad_alloc","result":null})");
  // The client still answers after both exceptions. The test driver has no debug callback set
  // here, so the result is null.
  EXPECT_EQ(Reply(emu_->Debug("still here")), R"({"code":200,"error":"","result":null})");
}

TEST_F(ClientTest, RequestsBeyondTheBoundAreRefusedAndTheRestGoOn) {
  cfg_.DriverGrpc.MaxRequests = 2;
  testsupport::Gate gate;
  std::atomic<int> starts{0};
  driver_->run = [&](auto&, const Command& c) -> core::Result<ResultValue> {
    if (c.Id == "hold") gate.Wait();
    return ResultValue(c.Id);
  };
  driver_->start = [&](auto&, std::string_view) {
    ++starts;
    return core::Status::Ok();
  };
  StartClient();
  auto first = emu_->Run("t1", "hold", "s1", "{}");
  auto second = emu_->Run("t1", "hold", "s2", "{}");
  // Both requests are now held in the driver, which uses up the limit of 2 until the gate opens.
  ASSERT_TRUE(gate.AwaitWaiting(2));

  // The raw string needs the delimiter x because the text contains a closing bracket followed by a
  // quote, which would end a plain raw string early.
  const std::string busy = R"x({"code":400,"error":"驱动繁忙: 同时处理的请求已达上限(2)","result":null})x";
  EXPECT_EQ(Reply(emu_->Run("t1", "d1", "s3", "{}")), busy);
  // The limit is shared by the streams: two held run requests also cause a debug request to be
  // refused.
  EXPECT_EQ(Reply(emu_->Debug("x")), busy);
  // A refused start request changes nothing: no driver call, caches as they were.
  EXPECT_EQ(Reply(emu_->StartDriver(R"({"tables":[{"id":"t9","devices":[{"id":"d9"}]}]})")), busy);
  EXPECT_EQ(starts.load(), 0);
  EXPECT_FALSE(tables_.TableOf("d9").ok());
  EXPECT_TRUE(Logged("执行指令: 驱动繁忙: 同时处理的请求已达上限(2)"));

  gate.Open();
  EXPECT_EQ(Reply(first), R"({"code":200,"error":"","result":"hold"})");
  EXPECT_EQ(Reply(second), R"({"code":200,"error":"","result":"hold"})");
  // Room comes back as handlers finish.
  std::string after;
  // An answer can arrive slightly before its handler gives up its place, so a new request may
  // still be refused for a moment and is sent again until accepted.
  ASSERT_TRUE(testsupport::Eventually([&] {
    after = Reply(emu_->Run("t1", "d2", "s4", "{}"));
    return after != busy;
  }));
  EXPECT_EQ(after, R"({"code":200,"error":"","result":"d2"})");
}

TEST_F(ClientTest, HandlerThreadThatCannotStartFailsOnlyThatRequest) {
  std::atomic<bool> fail{false};
  ClientOptions options;
  // Stands in for the creation of a thread and can fail on demand, the way std::thread does when
  // the system has no more to give.
  options.thread_starter = [&](std::function<void()> fn) {
    if (fail) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again), "线程");
    return std::thread(std::move(fn));
  };
  driver_->run = [](auto&, const Command& c) -> core::Result<ResultValue> { return ResultValue(c.Id); };
  StartClient(options);
  // Switched on after the client is connected, so the failure strikes the request's handler and
  // not the startup.
  fail = true;
  const std::string refused = Reply(emu_->Run("t1", "d1", "s1", "{}"));
  // The system's description of the error follows the prefix and differs between platforms, so it
  // is left out of the comparison.
  EXPECT_EQ(refused.rfind(R"({"code":400,"error":"启动处理线程失败: 线程: )", 0), 0u) << refused;
  EXPECT_TRUE(Logged("执行指令: 启动处理线程失败: 线程: "));
  fail = false;
  // The same stream serves the next request, so the failed start did not close it.
  EXPECT_EQ(Reply(emu_->Run("t1", "d2", "s2", "{}")), R"({"code":200,"error":"","result":"d2"})");
}

TEST_F(ClientTest, StopCancelsAHealthRequestInFlight) {
  cfg_.DriverGrpc.Health.RequestTime = 10min;  // stop must not wait for this
  emu_->HoldHealth(true);
  StartClient();
  // Stop has to find a request under way, since otherwise there would be nothing to cancel.
  ASSERT_TRUE(emu_->WaitHealthChecks(1, kWait));
  // Runs on another thread so that a Stop that hangs is noticed here after 60 seconds, far below
  // the request's own limit of ten minutes.
  auto stopped = std::async(std::launch::async, [&] { client_->Stop(); });
  ASSERT_EQ(stopped.wait_for(2 * kWait), std::future_status::ready) << "Stop waited for the health request";
  EXPECT_TRUE(emu_->WaitHealthCancelled(1, kWait));
  EXPECT_TRUE(WaitLogged("停止驱动管理连接"));
}

TEST_F(ClientTest, StreamClosedByTheManagerIsOpenedAgainAfterThePause) {
  cfg_.DriverGrpc.Health.Retry = 1000;  // no stream-count check during this test
  ClientOptions options;
  // With the manual clock a pause ends when the test advances it, so the moments before and after
  // the pause can be checked separately.
  options.clock = &clock_;
  StartClient(options);
  // The health check's first pause; open streams do not pause, so the next
  // wait to begin is the closed stream's.
  ASSERT_TRUE(clock_.AwaitWaits(1));
  // Taken before the stream is closed, as the baseline for exactly one reopening.
  const int opens = emu_->StreamOpens();
  emu_->CloseStream("RunStream");
  ASSERT_TRUE(clock_.AwaitWaits(2));
  EXPECT_EQ(clock_.LatestWaitLength(), cfg_.DriverGrpc.WaitTime);
  EXPECT_TRUE(Logged("执行指令: stream创建错误"));
  // The clock has not moved yet, so the stream must still be waiting out its pause.
  EXPECT_EQ(emu_->StreamOpens(), opens) << "opened again before its pause passed";
  clock_.Advance(cfg_.DriverGrpc.WaitTime);
  // Waiting for the reopening itself: the emulator may still list the old
  // stream for a moment after the driver saw it end.
  ASSERT_TRUE(emu_->WaitStreamOpens(opens + 1, kWait));
  ASSERT_TRUE(emu_->WaitStreams(7, kWait));
  // The client updates its own count separately from the emulator, so this is polled as well.
  ASSERT_TRUE(testsupport::Eventually([&] { return client_->streamCount() == 7; })) << client_->streamCount();
  EXPECT_EQ(emu_->StreamOpens(), opens + 1) << "only the closed stream is opened again";
  EXPECT_EQ(Reply(emu_->Run("t1", "d1", "s1", "{}")), R"({"code":200,"error":"","result":null})");
}

TEST_F(ClientTest, HealthVerdicts) {
  // The manager reports itself as serving but passes on errors. Codes 1 and 2 are logged by name,
  // while 9 has no name and appears as a number.
  emu_->SetHealth(1, {{1, "start failed"}, {2, "run failed"}, {9, "other"}});
  StartClient();
  // The errors of one answer are logged in their order: once the last is
  // there, so are the others.
  ASSERT_TRUE(WaitLogged("健康检查: code=9,错误=other"));
  EXPECT_TRUE(Logged("健康检查: code=Start,错误=start failed"));
  EXPECT_TRUE(Logged("健康检查: code=Run,错误=run failed"));

  // NOT_SERVING keeps the connection without a line.
  emu_->SetHealth(2);
  // Further checks are awaited so that the new verdict has been handled before the missing log
  // line is taken as proof.
  const int checks = emu_->HealthChecks();
  ASSERT_TRUE(emu_->WaitHealthChecks(checks + 3, kWait));
  EXPECT_EQ(CountLogged("服务端未找到本驱动服务"), 0);
  // Recorded before the verdict changes, so that seven more openings mean one complete new
  // connection.
  const int opens = emu_->StreamOpens();

  // SERVICE_UNKNOWN closes the connection; it is dialled again.
  emu_->SetHealth(3);
  ASSERT_TRUE(WaitLogged("健康检查: 服务端未找到本驱动服务"));
  EXPECT_TRUE(emu_->WaitStreamOpens(opens + 7, kWait));
}

TEST_F(ClientTest, FailedRequestsWithoutRetryAbandonTheConnectionAndThreadsStayBounded) {
  // Without retries a single failed health request is enough to give up the connection, which
  // makes reconnections quick to provoke.
  cfg_.DriverGrpc.Health.Retry = 0;
  emu_->SetHealth(1, {}, true);  // every health call fails
  StartClient();
  ASSERT_TRUE(WaitLogged("健康检查: 健康检查第 1 次错误"));
  // The failure count starts again with each connection, so a second failure is never reported.
  EXPECT_FALSE(Logged("健康检查第 2 次错误"));
  // Measured once the client is running, so its regular threads are part of the base and growth
  // alone is tested.
  const int base = Threads();
  // Many reconnections: the thread count must not grow with them.
  ASSERT_TRUE(emu_->WaitStreamOpens(7 * 50, 200s));
  // A leak would add seven threads per reconnection (350 here); the margin
  // leaves room for gRPC's own pool, which grows and shrinks by itself.
  EXPECT_LE(Threads(), base + 30);
}

TEST_F(ClientTest, UnreachableManagerIsRetried) {
  cfg_.DriverGrpc.Port = 1;  // nothing listens there
  // StartClient is not used, because it waits for seven open streams and none can open here.
  client_ = Client::Start(app_, driver_, cfg_, tables_);
  ASSERT_TRUE(WaitLogged("schema: stream创建错误"));
  EXPECT_EQ(client_->streamCount(), 0);
  // The fourth failure in the log shows that earlier ones did not end the checking.
  ASSERT_TRUE(WaitLogged("健康检查: 健康检查第 4 次错误"));
  ASSERT_TRUE(WaitLogged("连接driver: 配置={Host:127.0.0.1 Port:1 "));
}

TEST_F(ClientTest, ManagerThatDisappearsIsFoundAgainWhenItReturns) {
  cfg_.DriverGrpc.Health.Retry = 0;
  StartClient();
  // Kept because the new emulator has to listen on the address the client goes on dialling.
  const int port = emu_->port();
  emu_->Stop();
  ASSERT_TRUE(WaitLogged("执行指令: stream创建错误"));
  // The streams end on threads of their own, so the count reaches zero some time after the first
  // log line.
  EXPECT_TRUE(testsupport::Eventually([&] { return client_->streamCount() == 0; })) << client_->streamCount();
  auto back = dm::Emulator::Start("127.0.0.1:" + std::to_string(port));
  ASSERT_THAT(back, IsOk());
  emu_ = std::move(*back);
  // With no retry the first connection to the returned manager may still be
  // abandoned once (its streams counted before all seven were open); the
  // client must end up answering on a connection that stays.
  EXPECT_TRUE(testsupport::Eventually([&] {
    // Each attempt sends a fresh request and waits briefly. A request lost with an abandoned
    // connection therefore costs two seconds and is followed by another.
    if (!emu_->WaitStreams(7, kWait)) return false;
    auto id = emu_->Schema();
    return id.ok() && emu_->WaitReply(*id, 2s) == R"({"code":200,"error":"","result":""})";
  }));
}

TEST_F(ClientTest, ManagerThatAnswersNothingIsAbandonedAndDialledAgain) {
  // A TCP listener that accepts connections and never speaks.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port in the address is zero, so the system picks a free one, which getsockname reads back
  // below.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ::listen(fd, 16);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  cfg_.DriverGrpc.Port = ntohs(a.sin_port);
  // A health request gives up after 200 ms, and with no retries that one failure abandons the
  // connection. The TCP connection itself succeeds, so the timeout is what reveals the silent
  // peer.
  cfg_.DriverGrpc.Health = {200ms, 0};
  client_ = Client::Start(app_, driver_, cfg_, tables_);
  ASSERT_TRUE(WaitLogged("健康检查: 健康检查第 1 次错误"));
  // The first line belongs to the initial connection; a second one shows that the client dialled
  // again.
  EXPECT_TRUE(testsupport::Eventually([&] { return CountLogged("连接driver: 配置=") >= 2; }));
  EXPECT_EQ(client_->streamCount(), 0);
  // Stopped here so that the client is no longer dialling the listener when its socket is closed.
  client_.reset();
  ::close(fd);
}

TEST_F(ClientTest, PlatformCalls) {
  StartClient();
  const auto ctx = core::Context();
  // The calls in this group each lack a required ID and are refused by the client itself, as the
  // loop over the emulator's calls confirms.
  EXPECT_THAT(client_->WriteEvent(ctx, {"t1", "d1", "", 5, nullptr}), StatusIs("表、设备或事件ID为空"));
  EXPECT_THAT(client_->RunLog(ctx, {}), StatusIs("流水号为空"));
  EXPECT_THAT(client_->UpdateTableData(ctx, "", "d1", {}), StatusIs("表或记录id为空"));
  nlohmann::json dst;
  EXPECT_THAT(client_->FindDevice(ctx, "t1", "", &dst), StatusIs("设备ID为空"));
  for (const auto& c : emu_->Calls()) EXPECT_EQ(c.method, "HealthCheck");  // no call was made

  ASSERT_THAT(client_->WriteEvent(ctx, {"t1", "d1", "e1", 7, {{"v", 1}}}), IsOk());
  ASSERT_THAT(client_->RunLog(ctx, {"s1", "ok", 5, ""}), IsOk());
  emu_->SetUnaryReply("UpdateTableData", true, "", R"({"n":1})");
  ASSERT_THAT(client_->UpdateTableData(ctx, "t1", "d1", {{"a", 1}}), IsOk());
  // The manager reports success with an empty result. Empty text is not valid JSON, so the call
  // still fails.
  emu_->SetUnaryReply("UpdateTableData", true, "", "");
  EXPECT_FALSE(client_->UpdateTableData(ctx, "t1", "d1", {{"a", 1}}).ok());
  emu_->SetUnaryReply("FindTableData", true, "", R"({"id":"d1","name":"meter"})");
  // Unlike the device ID, the table ID may be empty.
  ASSERT_THAT(client_->FindDevice(ctx, "", "d1", &dst), IsOk());
  EXPECT_EQ(dst["name"], "meter");
  emu_->SetUnaryReply("FindTableData", true, "", "{oops");
  EXPECT_THAT(client_->FindDevice(ctx, "", "d1", &dst), StatusIs(StartsWith("解析请求结果错误: ")));
  // The manager's text must come through unchanged; the percent sign would show if it were treated
  // as a format string.
  emu_->SetUnaryReply("CommandLog", false, "100% wrong", "");
  EXPECT_THAT(client_->RunLog(ctx, {"s1", "ok", 5, ""}), StatusIs("100% wrong"));

  std::vector<dm::Call> calls;
  for (const auto& c : emu_->Calls()) {
    // Health checks run in the background and can fall between the calls, so they are filtered out
    // before positions are compared.
    if (c.method != "HealthCheck") calls.push_back(c);
  }
  ASSERT_GE(calls.size(), 4u);
  EXPECT_EQ(calls[0].method, "Event");
  EXPECT_EQ(calls[0].project, "p1");
  // Members are sent in a fixed order, not sorted by name: eventId precedes data here.
  EXPECT_EQ(calls[0].data, R"({"table":"t1","id":"d1","eventId":"e1","time":7,"data":{"v":1}})");
  EXPECT_EQ(calls[1].data, R"({"serialNo":"s1","status":"ok","time":5,"desc":""})");
  EXPECT_EQ(calls[2].data, R"({"table":"t1","id":"d1","data":{"a":1}})");
  EXPECT_EQ(calls[4].method, "FindTableData");
  // The path is the table and device ID joined by a slash, so an empty table leaves nothing in
  // front of it.
  EXPECT_EQ(calls[4].data, "/d1");
}

}  // namespace
}  // namespace sdk
