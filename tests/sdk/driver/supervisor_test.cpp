// The connection supervisor with stand-ins for the stream loops and the
// health check: one connection at a time, closed before the next is dialled,
// pauses from the injected backoff, and a stop that ends a watch at once.
#include "sdk/driver/supervisor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <vector>

#include "core/clock.h"
#include "logger/logger.h"

namespace sdk {
namespace {

using namespace std::chrono_literals;

constexpr auto kWait = 30s;

struct Record {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::shared_ptr<Connection>> conns;
  int joins = 0;
  bool overlap = false;  // a connection dialled while the previous one was still open

  bool WaitConnections(size_t n) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, kWait, [&] { return conns.size() >= n; });
  }
};

Config TestConfig() {
  Config c;
  c.DriverGrpc.Host = "127.0.0.1";
  c.DriverGrpc.Port = 1;  // nobody listens: the channel connects in the background and fails
  c.DriverGrpc.Limit = 1;
  c.DriverGrpc.WaitTime = 10ms;
  return c;
}

TEST(SupervisorTest, OneConnectionAtATimeEachClosedBeforeTheNext) {
  Config cfg = TestConfig();
  Record rec;
  core::ManualClock clock;
  Supervisor sup(
      cfg, core::Backoff({1s, 4s, 2.0, 0.0}),
      [&](const std::shared_ptr<Connection>& conn, const core::Context&) {
        std::lock_guard lk(rec.mu);
        if (!rec.conns.empty() && !rec.conns.back()->closed()) rec.overlap = true;
        rec.conns.push_back(conn);
        rec.cv.notify_all();
        return std::function<void()>([&rec, conn] {
          std::lock_guard lk(rec.mu);
          EXPECT_TRUE(conn->closed()) << "stream loops are waited for after the close";
          ++rec.joins;
        });
      },
      [&](const std::shared_ptr<Connection>& conn, const core::Context& connCtx) {
        // Read before the token: a stop cancels the token before it closes
        // the connection, so a closed connection here means a stopped token.
        const bool closed = conn->closed();
        const auto current = sup.current();
        if (!connCtx.Stopped()) {
          EXPECT_FALSE(closed);
          EXPECT_EQ(current, conn);
        }
        return false;  // judged bad at once
      },
      clock);
  auto [ctx, cancel] = core::Context().Child();
  sup.Start(ctx, cancel);
  for (uint64_t pause = 1; pause <= 4; ++pause) {
    ASSERT_TRUE(clock.AwaitWaits(pause));
    clock.Advance(4s);
  }
  ASSERT_TRUE(rec.WaitConnections(5));
  sup.Stop();
  std::lock_guard lk(rec.mu);
  EXPECT_FALSE(rec.overlap);
  EXPECT_EQ(rec.joins, static_cast<int>(rec.conns.size()));
  for (const auto& c : rec.conns) EXPECT_TRUE(c->closed());
  EXPECT_EQ(sup.current(), nullptr);
}

// The pause after each connection is the backoff's next one, on the
// supervisor's clock; a connection the manager answered on starts the
// pauses over. No dial comes before its pause has passed.
TEST(SupervisorTest, PausesBetweenConnectionsFollowTheBackoffAndStartOverAfterAnAnswer) {
  Config cfg = TestConfig();
  Record rec;
  core::ManualClock clock;
  // Whether the manager answers on the n-th connection.
  const std::vector<bool> answered = {false, false, false, false, true, false, false};
  const std::vector<core::Duration> pauses = {1s, 2s, 4s, 4s, 1s, 2s, 4s};
  Supervisor sup(
      cfg, core::Backoff({1s, 4s, 2.0, 0.0}),
      [&](const std::shared_ptr<Connection>& conn, const core::Context&) {
        std::lock_guard lk(rec.mu);
        rec.conns.push_back(conn);
        rec.cv.notify_all();
        return std::function<void()>();
      },
      [&](const std::shared_ptr<Connection>&, const core::Context&) {
        std::lock_guard lk(rec.mu);
        return rec.conns.size() <= answered.size() && answered[rec.conns.size() - 1];
      },
      clock);
  auto [ctx, cancel] = core::Context().Child();
  sup.Start(ctx, cancel);
  for (size_t i = 0; i < pauses.size(); ++i) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(clock.AwaitWaits(i + 1));
    EXPECT_EQ(clock.LatestWaitLength(), pauses[i]);
    {
      std::lock_guard lk(rec.mu);
      EXPECT_EQ(rec.conns.size(), i + 1) << "a dial during the pause";
    }
    clock.Advance(pauses[i]);
  }
  ASSERT_TRUE(rec.WaitConnections(pauses.size() + 1));
  sup.Stop();
}

TEST(SupervisorTest, StopEndsAWatchAndTheCallsOnTheConnection) {
  Config cfg = TestConfig();
  std::promise<std::shared_ptr<Connection>> watching;
  auto watched = watching.get_future();
  std::atomic<bool> sawCancel{false};
  Supervisor sup(
      cfg, core::Backoff(core::Backoff::Constant(1h)),
      [](const std::shared_ptr<Connection>&, const core::Context&) { return std::function<void()>(); },
      [&](const std::shared_ptr<Connection>& conn, const core::Context& connCtx) {
        watching.set_value(conn);
        connCtx.WaitFor(1h);  // a watch that only ends with the connection token
        sawCancel = connCtx.Stopped();
        return true;
      });
  auto [ctx, cancel] = core::Context().Child();
  sup.Start(ctx, cancel);
  ASSERT_EQ(watched.wait_for(kWait), std::future_status::ready);
  const auto conn = watched.get();
  // A call registered on the connection is cancelled by the stop.
  grpc::ClientContext cc;
  CallRegistration reg = conn->Register(&cc);
  ASSERT_TRUE(reg);
  auto stopped = std::async(std::launch::async, [&] { sup.Stop(); });
  ASSERT_EQ(stopped.wait_for(kWait), std::future_status::ready) << "Stop waited for the watch or the pause";
  EXPECT_TRUE(sawCancel.load());
  EXPECT_TRUE(conn->closed());
  grpc::ClientContext late;
  EXPECT_FALSE(conn->Register(&late)) << "a closed connection takes no new calls";
}

}  // namespace
}  // namespace sdk
