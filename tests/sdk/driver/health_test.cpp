// The health check against the in-process manager emulator, its pace read
// on a manual clock: the exact times of the requests and of the stream
// checks, the verdicts that end a connection, and a stop during a pause.
#include "sdk/driver/health.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <mutex>
#include <tuple>
#include <vector>

#include "dm_emulator/emulator.h"
#include "logger/memory_sink.h"
#include "manager_setup.h"

namespace sdk {
namespace {

using namespace std::chrono_literals;

constexpr auto kWait = 30s;
constexpr core::Duration kPace = 5s;  // driverGrpc.waitTime

class HealthTest : public ::testing::Test {
 protected:
  HealthTest() {
    logger::SetDefault(logger::testing::MakeLogger(sink_, true, {}, logger::DebugLevel));
    emu_ = testsupport::StartManager();
    cfg_ = testsupport::ManagerClientConfig(emu_->port(), kPace, 10s);
  }
  ~HealthTest() override {
    // A check still running (a failed test) ends with its token.
    if (cancel_) cancel_();
    if (run_.valid()) run_.wait();
    if (conn_) conn_->Close();
    emu_->Stop();
  }

  // Runs the check on a thread of its own (its result in run_); `counts`
  // are the stream counts the stream checks read, in turn (the last one
  // repeats).
  void Run(std::vector<int32_t> counts) {
    auto conn = Connection::Dial(cfg_.DriverGrpc);
    EXPECT_TRUE(conn.ok()) << conn.status().message();
    conn_ = *conn;
    start_ = clock_.Now();
    check_ = std::make_unique<HealthCheck>(
        cfg_,
        [this, counts] {
          std::lock_guard lk(mu_);
          streamChecks_.push_back(clock_.Now() - start_);
          return counts[std::min(streamChecks_.size(), counts.size()) - 1];
        },
        clock_);
    core::Context::Stoppable run = core::Context().Child();
    ctx_ = run.context;
    cancel_ = run.stop;
    run_ = std::async(std::launch::async, [this] { return check_->Run(conn_, ctx_); });
  }

  std::vector<core::Duration> StreamChecks() {
    std::lock_guard lk(mu_);
    return streamChecks_;
  }
  int CountLogged(const std::string& text) {
    int n = 0;
    for (const auto& r : sink_->records()) n += r.find(text) != std::string::npos;
    return n;
  }

  std::shared_ptr<logger::testing::MemorySink> sink_ = std::make_shared<logger::testing::MemorySink>();
  std::unique_ptr<dm::Emulator> emu_;
  Config cfg_;
  core::ManualClock clock_;
  core::ManualClock::Steady::time_point start_;
  std::shared_ptr<Connection> conn_;
  std::unique_ptr<HealthCheck> check_;
  core::Context ctx_ = core::Context();
  core::Context::StopFn cancel_;
  std::mutex mu_;
  std::vector<core::Duration> streamChecks_;
  std::future<bool> run_;
};

TEST_F(HealthTest, OneRequestPerPaceAndStreamChecksAfterEveryRetryTimesThePace) {
  // Seven streams at the first stream check, six at the second: the check
  // gives up on the connection then.
  Run({7, 6});
  // Pass k asks at (k-1) x 5 s; the stream check comes at the first pass
  // later than 3 x 5 s after the start (20 s), then at the first later than
  // 15 s after that (40 s), where the check ends without a further pause.
  for (int pass = 1; pass <= 8; ++pass) {
    SCOPED_TRACE(pass);
    ASSERT_TRUE(clock_.AwaitWaits(pass));
    EXPECT_EQ(emu_->HealthChecks(), pass) << "one request before each pause";
    EXPECT_EQ(clock_.LatestWaitLength(), kPace);
    clock_.Advance(kPace);
  }
  ASSERT_EQ(run_.wait_for(kWait), std::future_status::ready);
  EXPECT_TRUE(run_.get()) << "the manager answered";
  EXPECT_EQ(emu_->HealthChecks(), 9);
  EXPECT_EQ(clock_.WaitsBegun(), 8u);
  EXPECT_EQ(StreamChecks(), (std::vector<core::Duration>{20s, 40s}));
  EXPECT_EQ(CountLogged("健康检查: 找到流数量=7"), 1);
  EXPECT_EQ(CountLogged("健康检查: 找到流数量不匹配,应为=7,实际为=6"), 1);
  EXPECT_EQ(CountLogged("健康检查: 停止"), 0);
}

TEST_F(HealthTest, VerdictsThatEndTheConnection) {
  struct Case {
    const char* name;
    int64_t retry;
    int status;
    bool fail;
    uint64_t pauses;  // each of one pace, each after a request
    bool answered;
    const char* line;
  };
  const Case cases[] = {
      {"every attempt fails", 2, 1, true, 3, false, "健康检查: 健康检查第 3 次错误"},
      {"one failed attempt without retry", 0, 1, true, 1, false, "健康检查: 健康检查第 1 次错误"},
      {"service unknown", 3, 3, false, 0, true, "健康检查: 服务端未找到本驱动服务"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    cfg_.DriverGrpc.Health.Retry = c.retry;
    emu_->SetHealth(c.status, {}, c.fail);
    const uint64_t waitsBefore = clock_.WaitsBegun();
    const int checksBefore = emu_->HealthChecks();
    const int linesBefore = CountLogged(c.line);
    Run({7});
    for (uint64_t i = 1; i <= c.pauses; ++i) {
      ASSERT_TRUE(clock_.AwaitWaits(waitsBefore + i));
      EXPECT_EQ(emu_->HealthChecks() - checksBefore, static_cast<int>(i));
      EXPECT_EQ(clock_.LatestWaitLength(), kPace);
      clock_.Advance(kPace);
    }
    ASSERT_EQ(run_.wait_for(kWait), std::future_status::ready);
    EXPECT_EQ(run_.get(), c.answered);
    EXPECT_EQ(clock_.WaitsBegun() - waitsBefore, c.pauses);
    EXPECT_EQ(emu_->HealthChecks() - checksBefore, std::max<int>(static_cast<int>(c.pauses), 1));
    EXPECT_EQ(CountLogged(c.line) - linesBefore, 1);
    EXPECT_TRUE(StreamChecks().empty());
    conn_->Close();
    cancel_();
  }
  EXPECT_EQ(CountLogged("健康检查第 4 次错误"), 0);
}

TEST_F(HealthTest, StopDuringAPauseEndsTheCheckAtOnce) {
  Run({7});
  ASSERT_TRUE(clock_.AwaitWaits(1));
  const auto at = clock_.Now();
  cancel_();
  ASSERT_EQ(run_.wait_for(kWait), std::future_status::ready) << "the pause outlived the stop";
  EXPECT_TRUE(run_.get());
  EXPECT_EQ(clock_.Now(), at);
  EXPECT_EQ(emu_->HealthChecks(), 1);
  EXPECT_EQ(CountLogged("健康检查: 停止"), 1);
}

}  // namespace
}  // namespace sdk
