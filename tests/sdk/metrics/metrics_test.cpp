// The exposition and the HTTP endpoint, read over loopback with an HTTP client.
#include "sdk/metrics/metrics.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "sdk/metrics/exposition.h"
#include "sdk/metrics/server.h"

namespace metrics {
namespace {

using testing::Now;
using testing::Sample;

// Fires one event per case at the process-wide Metrics object and compares the text taken just
// before with the text taken just after. Other tests feed the same counters, so only differences
// are checked, never absolute values.
TEST(MetricsTest, EventsMoveTheirOwnSeriesOnly) {
  struct Case {
    std::function<void()> event;
    std::string moved;
  } cases[] = {
      {[] { Metrics::Get().Datagram(40); }, "udp_driver_datagrams_received_total"},
      {[] { Metrics::Get().ScriptRun(ScriptKind::kParse, RunOutcome::kOk, std::chrono::microseconds(50)); },
       R"(udp_driver_script_runs_total{kind="parse",outcome="ok"})"},
      {[] { Metrics::Get().ScriptRun(ScriptKind::kParse, RunOutcome::kRejected, std::chrono::microseconds(50)); },
       R"(udp_driver_script_runs_total{kind="parse",outcome="rejected"})"},
      {[] { Metrics::Get().ScriptRun(ScriptKind::kParse, RunOutcome::kUnknownDevice, std::chrono::microseconds(50)); },
       R"(udp_driver_script_runs_total{kind="parse",outcome="unknown_device"})"},
      {[] { Metrics::Get().ScriptRun(ScriptKind::kCommand, RunOutcome::kTimeout, std::chrono::seconds(2)); },
       R"(udp_driver_script_runs_total{kind="command",outcome="timeout"})"},
      {[] { Metrics::Get().ScriptRun(ScriptKind::kTimer, RunOutcome::kFailed, std::chrono::milliseconds(3)); },
       R"(udp_driver_script_runs_total{kind="timer",outcome="failed"})"},
      {[] { Metrics::Get().Command(CommandOutcome::kRejected); }, R"(udp_driver_commands_total{outcome="rejected"})"},
      {[] { Metrics::Get().TimerRun(TimerOutcome::kSkipped); }, R"(udp_driver_timer_runs_total{outcome="skipped"})"},
      {[] { Metrics::Get().Health(HealthVerdict::kStreamsMissing); },
       R"(udp_driver_manager_health_checks_total{verdict="streams_missing"})"},
      {[] { Metrics::Get().Point(false); }, R"(udp_driver_points_total{outcome="failed"})"},
  };
  // The loop below looks at nothing outside this list, so a new case needs its series added here,
  // or a missing increase would pass unnoticed. Three entries are moved by no case (parse
  // "failed", commands "sent", points "published"); they catch an event that spills into a
  // neighbouring outcome.
  const std::vector<std::string> all = {
      "udp_driver_datagrams_received_total",
      R"(udp_driver_script_runs_total{kind="parse",outcome="ok"})",
      R"(udp_driver_script_runs_total{kind="parse",outcome="failed"})",
      R"(udp_driver_script_runs_total{kind="parse",outcome="rejected"})",
      R"(udp_driver_script_runs_total{kind="parse",outcome="unknown_device"})",
      R"(udp_driver_script_runs_total{kind="command",outcome="timeout"})",
      R"(udp_driver_script_runs_total{kind="timer",outcome="failed"})",
      R"(udp_driver_commands_total{outcome="rejected"})",
      R"(udp_driver_commands_total{outcome="sent"})",
      R"(udp_driver_timer_runs_total{outcome="skipped"})",
      R"(udp_driver_manager_health_checks_total{verdict="streams_missing"})",
      R"(udp_driver_points_total{outcome="failed"})",
      R"(udp_driver_points_total{outcome="published"})",
  };
  for (const auto& c : cases) {
    // Taken anew for each case, so that the steps of earlier cases are already in the baseline.
    const std::string before = Metrics::Get().Text();
    c.event();
    const std::string after = Metrics::Get().Text();
    for (const auto& s : all) {
      // Sample answers -1 for an absent series. Without this check a series missing from both
      // texts would give -1 - -1 = 0 and pass as unmoved. It also requires a series to be shown
      // before its first event.
      ASSERT_GE(Sample(before, s), 0) << s;
      // The step is one per event, whatever the event carries: Datagram(40) moves the datagram
      // count by 1, not by 40.
      EXPECT_EQ(Sample(after, s) - Sample(before, s), s == c.moved ? 1 : 0)
          << "after the event of " << c.moved << ": " << s;
    }
  }
}

// Histogram buckets are cumulative: a run counts in each bucket whose `le` bound it does not
// exceed. The 300 us run (0.0003 s) falls under both 0.001 and 5, the 1.5 s run only under 5,
// hence +1 and +2.
TEST(MetricsTest, RunTimesLandInTheirBuckets) {
  const std::string count = R"(udp_driver_script_run_seconds_count{kind="timer"})";
  const std::string fast = R"(udp_driver_script_run_seconds_bucket{kind="timer",le="0.001"})";
  const std::string slow = R"(udp_driver_script_run_seconds_bucket{kind="timer",le="5"})";
  // Baselines are needed because other tests record timer runs into the same histogram.
  const double n0 = Now(count), f0 = Now(fast), s0 = Now(slow);
  Metrics::Get().ScriptRun(ScriptKind::kTimer, RunOutcome::kOk, std::chrono::microseconds(300));
  Metrics::Get().ScriptRun(ScriptKind::kTimer, RunOutcome::kOk, std::chrono::milliseconds(1500));
  EXPECT_EQ(Now(count) - n0, 2);
  EXPECT_EQ(Now(fast) - f0, 1);  // the 1.5 s run is above a millisecond
  EXPECT_EQ(Now(slow) - s0, 2);
}

// No count may be lost when threads record at the same time: 24 threads of 500 rounds must give
// exactly 12000 of each event.
TEST(MetricsTest, CountsFromManyThreadsAddUp) {
  // More threads than stripes, so that some share one.
  constexpr int kThreads = 24;
  constexpr int kEach = 500;
  const std::string runs = R"(udp_driver_script_runs_total{kind="parse",outcome="ok"})";
  const std::string fast = R"(udp_driver_script_run_seconds_bucket{kind="parse",le="0.0005"})";
  const std::string inf = R"(udp_driver_script_run_seconds_bucket{kind="parse",le="+Inf"})";
  const std::string sum = R"(udp_driver_script_run_seconds_sum{kind="parse"})";
  const std::string points = R"(udp_driver_points_total{outcome="published"})";
  const std::string bytes = "udp_driver_received_bytes_total";
  const double r0 = Now(runs), f0 = Now(fast), i0 = Now(inf), s0 = Now(sum), p0 = Now(points), b0 = Now(bytes);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < kEach; ++i) {
        Metrics::Get().Datagram(3);
        Metrics::Get().ScriptRun(ScriptKind::kParse, RunOutcome::kOk, std::chrono::microseconds(400));
        Metrics::Get().Point(true);
      }
    });
  }
  // The totals are final only after the joins; reading earlier would miss rounds still running.
  for (auto& t : threads) t.join();
  constexpr int kAll = kThreads * kEach;
  EXPECT_EQ(Now(runs) - r0, kAll);
  EXPECT_EQ(Now(fast) - f0, kAll);
  // The +Inf bucket takes runs of any length, so it has to agree with the number of runs.
  EXPECT_EQ(Now(inf) - i0, kAll);
  // 12000 runs of 400 us make 4.8 s. The sum is a fraction that passes through text and a
  // subtraction of doubles, so it is compared with a tolerance, unlike the whole-number counts.
  EXPECT_NEAR(Now(sum) - s0, kAll * 0.0004, 1e-6);
  EXPECT_EQ(Now(points) - p0, kAll);
  EXPECT_EQ(Now(bytes) - b0, 3 * kAll);
}

// The total is the sum of what the registered readers return now, plus the last reading of each
// one removed. The readers hold references to the locals `a` and `b`, so both must be removed
// before the test returns.
TEST(MetricsTest, DropsOfAClosedSocketStayCounted) {
  std::atomic<uint64_t> a{5}, b{7};
  const double base = Now("udp_driver_socket_drops_total");
  const int ia = Metrics::Get().AddDrops([&] { return a.load(); });
  const int ib = Metrics::Get().AddDrops([&] { return b.load(); });
  EXPECT_EQ(Now("udp_driver_socket_drops_total") - base, 12);
  a = 9;
  // Removal reads the counter one last time: 9 is kept, and with the 7 of `b` the total becomes
  // 16. Had the earlier reading of 5 been kept, it would stay at 12.
  Metrics::Get().RemoveDrops(ia);  // its last count stays
  a = 100;                         // no longer read
  EXPECT_EQ(Now("udp_driver_socket_drops_total") - base, 16);
  Metrics::Get().RemoveDrops(ib);
  EXPECT_EQ(Now("udp_driver_socket_drops_total") - base, 16);
}

// A probe fills in the snapshot when the text is built, and its series exist only as long as its
// handle. The inner block ends the handle's life, so that the checks after it see the text without
// the probe.
TEST(MetricsTest, ProbesShowWhileRegistered) {
  {
    ProbeHandle probe([](Snapshot& s) {
      // The numbers are positional and all different, so that two swapped fields show up: 10 sent,
      // 1 failed, 4 buffered, 2 dropped, 3 in the backlog, 5 resent.
      s.queues.push_back({"mqtt", 10, 1, 4, 2, 3, 5});
      s.brokers["mqtt"] = false;
      s.streams = 6;
      s.engine_bytes = 4096;
      s.tls_failures["mqtt"] = 3;
      // A link with no failures must still appear with the value 0, which Sample tells apart from
      // an absent series (-1).
      s.tls_failures["driver_manager"] = 0;
    });
    const std::string text = Metrics::Get().Text();
    const std::pair<const char*, double> want[] = {
        {R"(udp_driver_mq_messages_total{outcome="sent",transport="mqtt"})", 10},
        {R"(udp_driver_mq_messages_total{outcome="failed",transport="mqtt"})", 1},
        {R"(udp_driver_mq_messages_total{outcome="buffered",transport="mqtt"})", 4},
        {R"(udp_driver_mq_messages_total{outcome="dropped",transport="mqtt"})", 2},
        {R"(udp_driver_mq_backlog_messages{transport="mqtt"})", 3},
        {R"(udp_driver_mq_resent_total{transport="mqtt"})", 5},
        {R"(udp_driver_mq_connected{transport="mqtt"})", 0},
        {"udp_driver_manager_streams", 6},
        {"udp_driver_script_engine_bytes", 4096},
        {R"(udp_driver_tls_handshake_failures_total{link="mqtt"})", 3},
        {R"(udp_driver_tls_handshake_failures_total{link="driver_manager"})", 0},
    };
    // Sample compares the series literally, so the labels must stand in the order of the text,
    // with `outcome` before `transport`.
    for (const auto& [series, v] : want) EXPECT_EQ(Sample(text, series), v) << series << "\n" << text;
    EXPECT_NE(text.find("# TYPE udp_driver_mq_messages_total counter"), std::string::npos);
    EXPECT_NE(text.find("# TYPE udp_driver_mq_resent_total counter"), std::string::npos);
    EXPECT_NE(text.find("# TYPE udp_driver_manager_streams gauge"), std::string::npos);
  }
  EXPECT_EQ(Now("udp_driver_manager_streams"), -1);  // gone with its probe
  // Searches for the bare name, so a leftover header line without samples would fail too.
  EXPECT_EQ(Metrics::Get().Text().find("udp_driver_tls_handshake_failures_total"), std::string::npos);
}

// The bounds, 1 MiB and 8 GiB, are wide because the real size depends on the process, yet they
// catch a wrong unit: 20 MiB reported as 4 KiB pages would read 5120 and fail the first check.
TEST(MetricsTest, ResidentMemoryIsThePagesInUse) {
  const double rss = Now("udp_driver_resident_memory_bytes");
  EXPECT_GT(rss, 1 << 20);
  EXPECT_LT(rss, 8.0 * (1ull << 30));
}

// The callback returns the reasons for not being ready, and an empty list means ready. It runs
// while this thread is blocked in the client's request, hence the atomic flag.
TEST(HttpServerTest, ServesMetricsLivenessAndReadiness) {
  std::atomic<bool> brokerUp{false};
  HttpServer srv([&] {
    std::vector<std::string> missing;
    if (!brokerUp) missing.push_back("broker down");
    return missing;
  });
  // Port 0 lets the system pick a free port; Start returns the one actually bound.
  auto port = srv.Start("127.0.0.1", 0);
  ASSERT_TRUE(port.ok()) << port.status().message();
  httplib::Client cli("127.0.0.1", *port);

  Metrics::Get().Datagram(10);
  auto m = cli.Get("/metrics");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->status, 200);
  EXPECT_EQ(m->get_header_value("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  // Lower bounds only, since tests run earlier in the process may have added to these counters.
  EXPECT_GE(Sample(m->body, "udp_driver_datagrams_received_total"), 1);
  EXPECT_GE(Sample(m->body, "udp_driver_received_bytes_total"), 10);

  // Asked while the broker flag is still false: liveness does not depend on readiness.
  auto live = cli.Get("/healthz");
  ASSERT_TRUE(live);
  EXPECT_EQ(live->status, 200);

  struct Case {
    bool up;
    int status;
    const char* body;
  } cases[] = {
      {false, 503, "not ready\nbroker down\n"}, {true, 200, "ready\n"}, {false, 503, "not ready\nbroker down\n"}};
  // Down, up and down again shows that each request asks the callback anew instead of repeating an
  // earlier answer.
  for (const auto& c : cases) {
    brokerUp = c.up;
    auto r = cli.Get("/readyz");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->body, c.body);
  }
  auto none = cli.Get("/nothing");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->status, 404);
}

// `first` stays in scope and keeps its port while `second` tries to bind it. No request is made,
// so the null readiness callbacks are not needed here.
TEST(HttpServerTest, AnAddressInUseIsReported) {
  HttpServer first(nullptr);
  auto port = first.Start("127.0.0.1", 0);
  ASSERT_TRUE(port.ok());
  HttpServer second(nullptr);
  auto again = second.Start("127.0.0.1", *port);
  ASSERT_FALSE(again.ok());
  EXPECT_NE(again.status().message().find("bind 127.0.0.1:" + std::to_string(*port)), std::string::npos)
      << again.status().message();
}

}  // namespace
}  // namespace metrics
