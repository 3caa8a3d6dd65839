// Point writing and warnings: the SDK operations that turn a device's values
// into the published data message, and raise or end warnings.
//
// Thread-safety: every operation may be called from any number of threads at
// once; the value cache is shared (see caches.h).
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/context.h"
#include "core/duration.h"
#include "sdk/driver/caches.h"
#include "sdk/driver/config.h"
#include "sdk/entity/point.h"
#include "sdk/entity/warn.h"
#include "sdk/mq/mq.h"

namespace sdk {

class PointWriter {
 public:
  // `mq`, `group` and `tables` must outlive the writer.
  PointWriter(mq::MQ& mq, std::string project, const AtomicText& group, core::Duration timeout,
              const DeviceTables& tables);

  // Types, converts and range-checks every value of the device and publishes
  // the data message on "data", project, table, device.
  core::Status WritePoints(const core::Context& ctx, const entity::Point& p);
  core::Status WriteWarning(const core::Context& ctx, const entity::Warn& w);
  core::Status WriteWarningRecovery(const core::Context& ctx, const std::string& tableId, const std::string& dataId,
                                    const entity::WarnRecovery& w);

  // A driver log line {"message":...,"time":"YYYY-MM-DD HH:MM:SS"} on "logs",
  // project, level, table, id; dropped when the message has no JSON form.
  // The send's outcome is not looked at.
  void LogLine(std::string_view level, const std::string& table, const std::string& id, const nlohmann::json& message);

  ValueCache& cacheValue() { return cacheValue_; }

 private:
  // `caller` is the writer's context; the table and the group are added to
  // it for a line that is written.
  core::Status writePoints(const core::Context& caller, const entity::Point& p, const std::string& table);
  // Publishes under a fresh token that expires after the queue timeout.
  core::Status Publish(const std::vector<std::string>& parts, std::string_view body);

  mq::MQ& mq_;
  const std::string project_;
  const AtomicText& group_;
  const core::Duration timeout_;
  const DeviceTables& tables_;
  ValueCache cacheValue_;
};

}  // namespace sdk
