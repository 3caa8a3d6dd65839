/*
 * Turns one datagram into points by running the parse script on a pooled engine and matching what
 * it returns with known devices and their tags. parse lends out the engine and times the run, then
 * Judge walks the records, resolving each through FindDevice and building its point in AddPoint. A
 * bad record costs only itself; the datagram fails when the script or the reading of its result
 * fails, or when none of the returned records yields a point. Warnings go through Rejections, with
 * costly arguments wrapped so that they are built during formatting.
 */
#include "service/receive/parse.h"
#include "sdk/metrics/metrics.h"

#include <fmt/format.h>

#include <optional>
#include <utility>

#include "core/text.h"
#include "service/net/log_limit.h"
#include "service/script/parse_result.h"
#include "service/script/script_vm.h"

namespace service {
namespace {

// A log argument made only when its line is written.
template <typename Make>
struct Deferred {
  Make make;
};
// Lets `Deferred{lambda}` deduce the closure type, which has no name to write out.
template <typename Make>
Deferred(Make) -> Deferred<Make>;

// Values a=1 and b=2 read as "map[a:1 b:2]"; absent and empty values both read "map[]". A value
// that cannot be written as JSON shows as "?", dropping whatever partial text was appended.
std::string RecordText(const ParseResult& r) {
  std::string values = "map[]";
  if (r.Values) {
    values = "map[";
    bool first = true;
    for (const auto& [k, v] : *r.Values) {
      if (!first) values += " ";
      first = false;
      std::string t;
      if (!entity::AppendJson(t, v)) t = "?";
      values.append(k).append(":").append(t);
    }
    values += "]";
  }
  return fmt::format("{{ID:{} Table:{} Time:{} Values:{}}}", r.ID, r.Table, r.Time, values);
}

// The record as the warnings show it, clipped.
auto ShownRecord(const ParseResult& r) {
  // Captures the record by reference, so the result must be formatted while that record is still
  // alive.
  return Deferred{[&r] { return ClipText(RecordText(r)); }};
}

}  // namespace
}  // namespace service

// Stands outside the namespace blocks and ahead of the first log call that formats a Deferred,
// since the specialization must be declared before it is used. The made text is a temporary that
// lives until the base formatter has written it out.
template <typename Make>
struct fmt::formatter<service::Deferred<Make>> : fmt::formatter<std::string_view> {
  auto format(const service::Deferred<Make>& d, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(d.make(), ctx);
  }
};

namespace service {

// The points of a datagram (or why there are none) with what came of the run.
struct Parser::Judged {
  // The two can disagree: an empty record list is a success without points, yet counts as
  // kRejected.
  core::Result<std::vector<entity::Point>> points;
  metrics::RunOutcome outcome;
};

// The warnings about one datagram. Each kind goes through the receive loop's
// limiter; a line held back by it is not formatted, so its deferred
// arguments (the sender's address, the records) are never made.
class Parser::Rejections {
 public:
  Rejections(LogLimiter& limiter, const logger::Logger& log, const UdpAddress& from)
      : limiter_(limiter), log_(log), from_(from) {}

  // The sender as text, made only for a line that is written.
  auto Sender() const {
    return Deferred{[this] { return from_.ToString(); }};
  }

  // The datagram's logger (module and group), for its debug lines.
  const logger::Logger& Log() const { return log_; }

  // One warning of `kind` through the datagram's logger.
  template <typename... A>
  void Warnf(LogKind kind, fmt::format_string<A...> f, A&&... a) const {
    Warnf(log_, kind, f, std::forward<A>(a)...);
  }
  // One warning of `kind` through `log` instead.
  template <typename... A>
  void Warnf(const logger::Logger& log, LogKind kind, fmt::format_string<A...> f, A&&... a) const {
    // Allow gives null for a line held back. Only Deferred arguments are spared then; an eager one
    // such as ClipText(id) has already been computed by the caller.
    if (const auto* l = limiter_.Allow(log, kind)) l->Warnf(f, std::forward<A>(a)...);
  }

 private:
  LogLimiter& limiter_;
  const logger::Logger& log_;
  const UdpAddress& from_;
};

ParseVmPool::ParseVmPool(Factory f) : factory_(std::move(f)) { idle_.reserve(kMaxIdle); }

// Defined here because destroying the idle engines needs the complete ScriptVM, which the header
// only forward-declares.
ParseVmPool::~ParseVmPool() = default;

// Takes the engine returned last. A factory failure is passed on and leaves nothing behind, so the
// next call simply tries again.
core::Result<std::unique_ptr<ScriptVM>> ParseVmPool::Get() {
  if (!idle_.empty()) {
    auto vm = std::move(idle_.back());
    idle_.pop_back();
    return vm;
  }
  return factory_();
}

void ParseVmPool::Put(std::unique_ptr<ScriptVM> vm) noexcept {
  // Room for kMaxIdle was reserved up front: keeping an engine never allocates.
  if (idle_.size() < kMaxIdle) idle_.push_back(std::move(vm));
}

core::Result<std::vector<entity::Point>> Parser::parse(const logger::Logger& log, const UdpAddress& from,
                                                       std::span<const uint8_t> data) {
  const Rejections reject(limiter_, log, from);
  if (log.IsLevelEnabled(logger::DebugLevel)) log.Debugf("解析数据: 客户端={}. {}", reject.Sender(), BytesText(data));
  auto got = pool_.Get();
  // Without an engine there is no run, so nothing is counted in the metrics.
  if (!got.ok()) return got.status();
  // Back to the pool on every way out.
  struct Lent {
    ParseVmPool& pool;
    std::unique_ptr<ScriptVM> vm;
    ~Lent() { pool.Put(std::move(vm)); }
  } lent{pool_, std::move(*got)};
  // `lent` is declared before the deadline, the result and the judgement, so it is destroyed after
  // them: the engine returns to the pool only once they are gone.
  ScriptVM& vm = *lent.vm;
  vm.SetListener(listener_);

  // The deadline covers the script's run and the reading of its result
  // (getters run script code too); the time counted is the run's.
  std::optional<scriptenv::RunDeadline> deadline;
  if (timeout_.count() > 0) deadline.emplace(*vm.vm().runtime(), timeout_);
  const auto began = std::chrono::steady_clock::now();
  auto result = vm.Run(from, data);
  const auto took = std::chrono::steady_clock::now() - began;
  Judged judged = Judge(reject, vm, result, data);
  metrics::Metrics::Get().ScriptRun(metrics::ScriptKind::kParse, judged.outcome, took);
  // A member is not moved implicitly on return; without std::move the points would be copied.
  return std::move(judged.points);
}

Parser::Judged Parser::Judge(const Rejections& reject, ScriptVM& vm, const core::Result<ParseReturn>& result,
                             std::span<const uint8_t> data) const {
  // A failure is a time-out when the deadline stopped the script.
  const auto stopped_or = [&vm](metrics::RunOutcome otherwise) {
    return vm.vm().runtime()->TimedOut() ? metrics::RunOutcome::kTimeout : otherwise;
  };
  if (!result.ok()) {
    const auto outcome = stopped_or(metrics::RunOutcome::kFailed);
    reject.Warnf(LogKind::kScriptFailed, "解析数据: 客户端={}. 执行数据处理脚本失败, {}, {}", reject.Sender(),
                 ShownBytes(data), ClipText(result.status().Detailed()));
    return {result.status(), outcome};
  }
  if (result->Nothing()) {
    reject.Warnf(LogKind::kNoResult, "解析数据: 客户端={}. 数据处理脚本未返回有效对象, {}, {}", reject.Sender(),
                 ShownBytes(data), result->Shown());
    return {core::Error("数据处理脚本未返回有效数据"), metrics::RunOutcome::kRejected};
  }
  auto records = result->Records();
  if (!records.ok()) {
    const auto outcome = stopped_or(metrics::RunOutcome::kRejected);
    reject.Warnf(LogKind::kBadResult, "解析数据: 客户端={}. 数据处理脚本未返回有效对象, {}, {}", reject.Sender(),
                 result->Shown(), ClipText(records.status().message()));
    return {core::Errorf("数据处理脚本未返回有效对象, {:+}", records.status()), outcome};
  }
  // An empty list is no error, so the caller logs it at debug level only and writes no points.
  if (records->empty()) {
    if (reject.Log().IsLevelEnabled(logger::DebugLevel)) {
      reject.Log().Debugf("解析数据: 客户端={}. 数据处理脚本返回结果为空, {}, {}", reject.Sender(), BytesText(data),
                          result->Plain());
    }
    return {std::vector<entity::Point>{}, metrics::RunOutcome::kRejected};
  }

  std::vector<entity::Point> points;
  bool unknown_device = false;
  for (const ParseResult& r : *records) {
    const std::string id(core::TrimSpace(r.ID));
    if (id.empty()) {
      reject.Warnf(LogKind::kEmptyId, "解析数据: 客户端={}. 解析脚本处理结果, ID 字段为空, {}", reject.Sender(),
                   ShownRecord(r));
      continue;
    }
    // Also guards AddPoint, which dereferences Values without checking.
    if (!r.Values || r.Values->empty()) {
      reject.Warnf(LogKind::kEmptyValues, "解析数据: 客户端={},设备={}. 解析脚本处理结果, values 为空", reject.Sender(),
                   ClipText(id));
      continue;
    }
    const std::string table(core::TrimSpace(r.Table));
    const model::Device* device = FindDevice(reject, table, id);
    if (device == nullptr) {
      // Matters only if no point results at all. It is set for an ambiguous identifier too, since
      // FindDevice returns nullptr for both.
      unknown_device = true;
      continue;
    }
    AddPoint(reject, *device, table, r, points);
  }
  // One record with an empty ID and one with an unknown device give an error with kUnknownDevice;
  // add one good record and the outcome is kOk, the other two showing only in the warnings.
  if (points.empty()) {
    return {core::Error("数据处理脚本的返回结果全部解析失败"),
            unknown_device ? metrics::RunOutcome::kUnknownDevice : metrics::RunOutcome::kRejected};
  }
  return {std::move(points), metrics::RunOutcome::kOk};
}

// A named table is searched alone, with no fallback to the others. Without a name the identifier
// must be unique across tables: if t1 and t2 both hold "x", a record for "x" with Table "t2" finds
// its device, while one without a table is refused.
const model::Device* Parser::FindDevice(const Rejections& reject, const std::string& table,
                                        const std::string& id) const {
  if (!table.empty()) {
    const model::Device* device = devices_->GetDeviceWithTable(table, id);
    if (device == nullptr) {
      reject.Warnf(LogKind::kNoDeviceInTable,
                   "解析数据: 客户端={},设备表={},设备={}. 未在设备表中找到自定义标识关联的设备", reject.Sender(),
                   ClipText(table), ClipText(id));
    }
    return device;
  }
  const auto found = devices_->GetDevice(id);
  if (found.empty()) {
    reject.Warnf(LogKind::kNoDevice, "解析数据: 客户端={},设备={}. 根据自定义标识未找到设备", reject.Sender(),
                 ClipText(id));
    return nullptr;
  }
  if (found.size() > 1) {
    const Deferred ids{[&found] {
      std::string text;
      for (const auto* d : found) text += (text.empty() ? "" : " ") + d->ModelId + "#" + d->Id;
      return ClipText(text);
    }};
    reject.Warnf(LogKind::kManyDevices,
                 "解析数据: 客户端={},设备={}. 解析脚本处理结果, 根据自定义标识找到多个设备, [{}]", reject.Sender(), id,
                 ids);
    return nullptr;
  }
  return found[0];
}

// Driven by the device's tags, not by the record's values. With tags a, b, c and values a, c, z
// the point gets a and c, b is warned about, and z is ignored silently.
void Parser::AddPoint(const Rejections& reject, const model::Device& device, const std::string& table,
                      const ParseResult& r, std::vector<entity::Point>& points) const {
  if (logger::IsLevelEnabled(logger::DebugLevel)) {
    std::string tags;
    for (const auto& t : device.Config.Tags) tags += (tags.empty() ? "" : " ") + t->ID;
    logger::Debugf("解析数据: 客户端={},设备表={},设备={}. 解析数据, 数据点列表 [{}], 脚本返回值 {}", reject.Sender(),
                   table, device.Id, tags, RecordText(r));
  }
  entity::Point p;
  for (const auto& tag : device.Config.Tags) {
    auto it = r.Values->find(tag->ID);
    if (it == r.Values->end()) {
      reject.Warnf(LogKind::kMissingTag,
                   "解析数据: 客户端={},设备表={},设备={}. 未在脚本返回值中找数据点 '{}' 的值, {}", reject.Sender(),
                   table, device.Id, tag->ID, ShownRecord(r));
      continue;
    }
    // The aliasing constructor points at the tag but shares ownership of tag_owner_, which keeps
    // the device manager, its tables and so the tag alive for as long as the point holds it.
    p.Fields.push_back({std::shared_ptr<const entity::Tag>(tag_owner_, tag.get()), it->second});
  }
  if (p.Fields.empty()) {
    // Written without the loop's context, as the debug line above.
    reject.Warnf(logger::Default(), LogKind::kNoFields,
                 "解析数据: 客户端={},设备表={},设备={}. 未从 values 字段中解析出有效数据, {}", reject.Sender(), table,
                 device.Id, ShownRecord(r));
    return;
  }
  if (reject.Log().IsLevelEnabled(logger::DebugLevel)) {
    reject.Log().Debugf("解析数据: 客户端={},设备表={},设备={}. 处理后的最终有效值, {} 个数据点", reject.Sender(),
                        table, device.Id, p.Fields.size());
  }
  // Taken from the device because the record's own table is empty when the lookup went by
  // identifier alone.
  p.Table = device.ModelId;
  p.ID = device.Id;
  p.UnixTime = r.Time;
  p.FieldTypes = std::map<std::string, std::string>{};
  points.push_back(std::move(p));
}

}  // namespace service
