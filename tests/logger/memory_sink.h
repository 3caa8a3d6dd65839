/*
 * Gives logger tests a sink that stores records under a mutex, and MakeLogger to build a logger on
 * it; the test keeps its own pointer to the sink and reads the results there.
 */
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "logger/logger.h"

namespace logger::testing {

// Keeps every record in memory.
class MemorySink final : public Sink {
 public:
  void Write(std::string_view record) noexcept override {
    std::lock_guard lk(mu_);
    records_.emplace_back(record);
  }
  std::vector<std::string> records() {
    std::lock_guard lk(mu_);
    return records_;
  }
  std::string last() {
    std::lock_guard lk(mu_);
    return records_.empty() ? std::string() : records_.back();
  }
  size_t MaxRecordBytes() const noexcept override { return max_record; }
  void CountDropped() noexcept override { ++dropped; }

  // Read without the mutex, so set it before other threads log.
  size_t max_record = SIZE_MAX;
  std::atomic<int> dropped{0};

 private:
  std::mutex mu_;
  std::vector<std::string> records_;
};

// Each call makes its own level variable, so SetLevel reaches only loggers derived from this one.
inline Logger MakeLogger(std::shared_ptr<MemorySink> sink, bool json, Syslog syslog = {}, LogLevel level = InfoLevel) {
  auto h = std::make_shared<Handler>();
  h->sink = std::move(sink);
  h->json = json;
  h->level = std::make_shared<LevelVar>(SeverityOf(level));
  return Logger(std::move(h), std::move(syslog));
}

}  // namespace logger::testing
