#include "logger/sink.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <future>

namespace logger {
namespace {

// The output of a writer that blocks until released, like a pipe nobody reads.
// It outlives the sink that owns the writer.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  std::string written;

  void Release() {
    {
      std::lock_guard lk(mu);
      released = true;
    }
    cv.notify_all();
  }
};

class StuckWriter final : public Writer {
 public:
  explicit StuckWriter(std::shared_ptr<Gate> g) : g_(std::move(g)) {}
  core::Status Write(std::string_view data) override {
    std::unique_lock lk(g_->mu);
    g_->cv.wait(lk, [this] { return g_->released; });
    g_->written += data;
    return core::Status::Ok();
  }

 private:
  std::shared_ptr<Gate> g_;
};

TEST(AsyncSinkTest, StuckOutputDropsInsteadOfBlocking) {
  auto gate = std::make_shared<Gate>();
  {
    AsyncSink sink(std::make_unique<StuckWriter>(gate), /*max_queued_bytes=*/64);
    // All writes return although the output never takes anything.
    auto done = std::async(std::launch::async, [&] {
      for (int i = 0; i < 1000; ++i) sink.Write("0123456789abcdef\n");
    });
    ASSERT_EQ(done.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    EXPECT_GT(sink.dropped(), 900u);
    gate->Release();
    sink.Flush();
  }
  // What was queued reached the output once it moved again, whole records only.
  std::lock_guard lk(gate->mu);
  EXPECT_FALSE(gate->written.empty());
  EXPECT_EQ(gate->written.size() % 17, 0u);
}

TEST(AsyncSinkTest, ClosedPipeLosesRecordsWithoutKillingTheProcess) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  // SIGPIPE would end the test binary here; the writer reports EPIPE instead.
  FdWriter w(fds[1]);
  EXPECT_EQ(w.Write("lost\n").message(), "write: Broken pipe");
  ::close(fds[1]);
}

}  // namespace
}  // namespace logger
