/*
 * Turns a device's readings into one published message, and sends warnings and log lines over the
 * same queue. WritePoints settles the table; writePoints then takes the fields one by one, logging
 * and dropping null, unnamed or non-finite ones, writing bytes as hex text, and converting and
 * range-checking numbers against the last saved value. What is left is encoded once and sent
 * through Publish, so one bad field does not fail the others. The cached value is updated before
 * the send and stays even if the send fails.
 */
#include "sdk/driver/point_writer.h"

#include <chrono>
#include <cmath>
#include <ctime>
#include <optional>

#include "core/assign_or_return.h"
#include "core/text.h"
#include "json/encode.h"
#include "logger/logger.h"
#include "sdk/convert/convert.h"
#include "sdk/metrics/metrics.h"
#include "sdk/numberx/numberx.h"

namespace sdk {
namespace {

// The refused values as they appear in texts: NaN, +Inf, -Inf.
std::string BadFloatText(double v) {
  // NaN must be tested first: it compares false with 0 and would come out as -Inf.
  if (std::isnan(v)) return "NaN";
  return v > 0 ? "+Inf" : "-Inf";
}

// High half of each byte first, two digits per byte: 0x0A 0xFF is appended as 0aff.
void AppendHex(std::string& out, const entity::Bytes& b) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.reserve(out.size() + b.size() * 2);
  for (uint8_t c : b) {
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 15]);
  }
}

// The exact decimal of a numeric value; nullopt for other types.
std::optional<convert::Decimal> ExactNumber(const entity::AnyValue& v) {
  return std::visit(
      [](const auto& x) -> std::optional<convert::Decimal> {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, float>) {
          return convert::Decimal::FromFloat(x);
        } else if constexpr (std::is_same_v<T, double>) {
          // bool counts as integral in C++, so it is excluded by name and ends in the nullopt
          // branch.
          return convert::Decimal::FromDouble(x);
        } else if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
          if constexpr (std::is_signed_v<T>) {
            return convert::Decimal::FromInt(x);
          } else {
            return convert::Decimal::FromUint(x);
          }
        } else {
          return std::nullopt;
        }
      },
      v.v);
}

}  // namespace

PointWriter::PointWriter(mq::MQ& mq, std::string project, const AtomicText& group, core::Duration timeout,
                         const DeviceTables& tables)
    : mq_(mq), project_(std::move(project)), group_(group), timeout_(timeout), tables_(tables) {}

core::Status PointWriter::Publish(const std::vector<std::string>& parts, std::string_view body) {
  // Not derived from a caller's context, so a cancelled caller does not stop a send; cancel ends
  // the token as soon as the send returns.
  auto [ctx, cancel] = core::Context().ChildFor(timeout_);
  core::Status st = mq_.Publish(ctx, parts, body);
  cancel();
  return st;
}

core::Status PointWriter::WritePoints(const core::Context& ctx, const entity::Point& p) {
  std::string table = p.Table;
  if (table.empty()) {
    ASSIGN_OR_RETURN(table, tables_.TableOf(p.ID));
  }
  if (p.ID.empty()) return core::Error("设备id为空");
  if (p.Fields.empty()) return core::Error("采集数据有空值");
  return writePoints(ctx, p, table);
}

core::Status PointWriter::writePoints(const core::Context& caller, const entity::Point& p, const std::string& table) {
  // The lines' context (the caller's, with the table and the group) and the
  // logger are derived on first use: most points log nothing.
  std::optional<core::Context> made_ctx;
  auto ctx = [&]() -> const core::Context& {
    if (!made_ctx) {
      made_ctx = logger::NewTableContext(caller, table);
      if (std::string g = group_.Get(); !g.empty()) made_ctx = logger::NewGroupContext(*made_ctx, std::move(g));
    }
    return *made_ctx;
  };
  std::optional<logger::Logger> made_log;
  auto log = [&]() -> const logger::Logger& {
    if (!made_log) made_log = logger::WithContext(ctx());
    return *made_log;
  };
  entity::WritePoint body;
  for (const entity::Field& f : p.Fields) {
    if (f.Value.is_null()) {
      log().Warnf("存数据点: 设备表={},设备={}. 设备数据点值为空", table, p.ID);
      continue;
    }
    // `id` is a reference and needs a string that outlives this line. A field without a tag counts
    // as a blank id and is dropped, which is what allows *f.Tag further down.
    static const std::string kNoId;
    const std::string& id = f.Tag ? f.Tag->ID : kNoId;
    if (core::TrimSpace(id).empty()) {
      log().Errorf("存数据点: 设备表={},设备={}. 设备数据点标识为空", table, p.ID);
      continue;
    }
    if (const auto* bytes = f.Value.get_if<entity::Bytes>()) {
      std::string hex = "hex__";
      AppendHex(hex, *bytes);
      body.Fields.emplace_back(id, std::move(hex));
      continue;
    }
    if (f.Value.is_float()) {
      const double d = f.Value.get_if<float>() ? *f.Value.get_if<float>() : *f.Value.get_if<double>();
      if (!std::isfinite(d)) {
        log().Errorf("存数据点: 设备表={},设备={},数据点={},值={}. 设备数据点值不合法", table, p.ID, id,
                     BadFloatText(d));
        continue;
      }
    }
    const std::optional<convert::Decimal> raw = ExactNumber(f.Value);
    // No decimal means the value is not a number: booleans and the like are typed and stored
    // without conversion, range check or cache.
    if (!raw) {
      auto typed = numberx::GetValueByType("", f.Value);
      if (!typed.ok()) {
        logger::WithContext(logger::NewErrorContext(ctx(), typed.status()))
            .Errorf("存数据点: 设备表={},设备={},数据点={}. 设备数据点转类型失败", table, p.ID, id);
        continue;
      }
      if (const auto* s = std::get_if<std::string>(&*typed)) {
        body.Fields.emplace_back(id, *s);
      } else {
        body.Fields.emplace_back(id, std::get<double>(*typed));
      }
      continue;
    }

    const convert::Decimal value = convert::Value(*f.Tag, *raw);
    std::string key;
    // Two separators of two characters make the 4; table t, device d and tag p give the key
    // t__d__p.
    key.reserve(table.size() + p.ID.size() + id.size() + 4);
    key.append(table).append("__").append(p.ID).append("__").append(id);
    std::optional<convert::Decimal> pre;
    if (const auto cached = cacheValue_.Get(key)) pre = convert::Decimal::FromDouble(*cached);
    const convert::RangeResult r = convert::Range(f.Tag->Range, pre, value);
    if (r.newValue) {
      body.Fields.emplace_back(id, *r.newValue);
      // Only finite values can have been published, so only they become the
      // previous value of the next conversion.
      if (r.isSave && std::isfinite(*r.newValue)) cacheValue_.Set(key, *r.newValue);
    }
    // Added whether or not newValue is set. Without one, tag temp can go out as temp__invalid and
    // temp__invalid__type alone, and the message still counts as non-empty.
    if (r.rawValue) body.Fields.emplace_back(id + "__invalid", *r.rawValue);
    if (!r.invalidType.empty()) body.Fields.emplace_back(id + "__invalid__type", r.invalidType);
  }
  // Dropped fields are only logged; the call fails when none is left, and nothing is published.
  if (body.Fields.empty()) return core::Error("数据点为空值");

  body.ID = p.ID;
  body.CID = p.CID;
  body.UnixTime = p.UnixTime;
  // 0 stands for no time given and becomes now in milliseconds, so a point stamped exactly at the
  // epoch cannot be sent as such.
  if (body.UnixTime == 0) {
    body.UnixTime =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
  }
  body.FieldTypes = p.FieldTypes;
  ASSIGN_OR_RETURN(const std::string text, entity::Encode(body));
  // The level is tested first because log() would otherwise build the contexts and logger for a
  // line that is not written.
  if (logger::IsLevelEnabled(logger::DebugLevel)) {
    log().Debugf("存数据点: 设备表={},设备={},数据={}. 保存数据成功", table, p.ID, text);
  }
  core::Status st = Publish({"data", project_, table, p.ID}, text);
  metrics::Metrics::Get().Point(st.ok());
  return st;
}

// A missing table is looked up by device and a missing time becomes now; table and device must
// both be non-empty before the message is encoded.
core::Status PointWriter::WriteWarning(const core::Context&, const entity::Warn& w) {
  std::string table = w.TableId;
  if (table.empty()) {
    ASSIGN_OR_RETURN(table, tables_.TableOf(w.TableDataId));
  }
  if (w.TableDataId.empty()) return core::Error("设备id为空");
  if (table.empty()) return core::Error("表id为空");
  ASSIGN_OR_RETURN(const auto body,
                   entity::EncodeWarnSend(w, table, w.Time.value_or(std::chrono::system_clock::now())));
  return Publish({"warningStorage", project_, table, w.TableDataId}, body);
}

// Unlike WriteWarning it does not look the table up, so the caller must name it.
core::Status PointWriter::WriteWarningRecovery(const core::Context&, const std::string& tableId,
                                               const std::string& dataId, const entity::WarnRecovery& w) {
  if (tableId.empty()) return core::Error("表id为空");
  if (dataId.empty()) return core::Error("设备id为空");
  if (w.ID.empty()) return core::Error("报警id为空");
  ASSIGN_OR_RETURN(const auto body,
                   entity::EncodeWarnRecoverySend(w, w.Data.Time.value_or(std::chrono::system_clock::now())));
  return Publish({"warningUpdate", project_, tableId, dataId}, body);
}

void PointWriter::LogLine(std::string_view level, const std::string& table, const std::string& id,
                          const nlohmann::json& message) {
  std::string body = "{\"message\":";
  if (!json::AppendValue(body, message)) return;
  const time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  // Each call fills its own struct; localtime would share one static buffer between threads
  // logging at once.
  struct tm tm {};
  ::localtime_r(&now, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
  body += ",\"time\":";
  json::AppendString(body, stamp);
  body.push_back('}');
  (void)mq_.Publish(core::Context(), {"logs", project_, std::string(level), table, id}, body);
}

}  // namespace sdk
