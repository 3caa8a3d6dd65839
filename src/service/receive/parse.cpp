#include "service/receive/parse.h"
#include "sdk/metrics/metrics.h"

#include <fmt/format.h>

#include <optional>

#include "core/text.h"
#include "service/net/log_limit.h"
#include "service/script/parse_result.h"
#include "service/script/script_vm.h"

namespace service {
namespace {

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

}  // namespace

ParseVmPool::ParseVmPool(Factory f) : factory_(std::move(f)) { idle_.reserve(kMaxIdle); }

ParseVmPool::~ParseVmPool() = default;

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
  // The sender as text, made only for a line that is written.
  const auto addr = [&from] { return from.ToString(); };
  if (log.IsLevelEnabled(logger::DebugLevel)) log.Debugf("解析数据: 客户端={}. {}", addr(), BytesText(data));
  auto got = pool_.Get();
  if (!got.ok()) return got.status();
  std::unique_ptr<ScriptVM> vm = std::move(*got);
  vm->set_listener(listener_);
  // Back to the pool on every way out.
  struct Return {
    ParseVmPool& pool;
    std::unique_ptr<ScriptVM>& vm;
    ~Return() { pool.Put(std::move(vm)); }
  } back{pool_, vm};

  // The deadline covers the script's run and the reading of its result
  // (getters run script code too).
  std::optional<scriptenv::RunDeadline> deadline;
  if (timeout_.count() > 0) deadline.emplace(*vm->vm().runtime(), timeout_);
  const auto began = std::chrono::steady_clock::now();
  auto result = vm->Run(from, data);
  // The run is counted on every way out, with what came of it: nothing
  // usable unless a point is made or a device is not found.
  struct Count {
    std::chrono::steady_clock::duration took;
    metrics::RunOutcome outcome = metrics::RunOutcome::kRejected;
    ~Count() { metrics::Metrics::Get().ScriptRun(metrics::ScriptKind::kParse, outcome, took); }
  } count{std::chrono::steady_clock::now() - began};
  const auto stopped_or = [&](metrics::RunOutcome otherwise) {
    return vm->vm().runtime()->TimedOut() ? metrics::RunOutcome::kTimeout : otherwise;
  };
  bool unknown_device = false;
  if (!result.ok()) {
    count.outcome = stopped_or(metrics::RunOutcome::kFailed);
    if (auto* l = limiter_.Allow(log, LogKind::kScriptFailed)) {
      l->Warnf("解析数据: 客户端={}. 执行数据处理脚本失败, {}, {}", addr(), ShownBytes(data),
               ClipText(result.status().Detailed()));
    }
    return result.status();
  }
  if (result->Nothing()) {
    if (auto* l = limiter_.Allow(log, LogKind::kNoResult)) {
      l->Warnf("解析数据: 客户端={}. 数据处理脚本未返回有效对象, {}, {}", addr(), ShownBytes(data), result->Shown());
    }
    return core::Error("数据处理脚本未返回有效数据");
  }
  auto records = result->Records();
  if (!records.ok()) {
    count.outcome = stopped_or(metrics::RunOutcome::kRejected);
    if (auto* l = limiter_.Allow(log, LogKind::kBadResult)) {
      l->Warnf("解析数据: 客户端={}. 数据处理脚本未返回有效对象, {}, {}", addr(), result->Shown(),
               ClipText(records.status().message()));
    }
    return core::Errorf("数据处理脚本未返回有效对象, {:+}", records.status());
  }
  if (records->empty()) {
    if (log.IsLevelEnabled(logger::DebugLevel)) {
      log.Debugf("解析数据: 客户端={}. 数据处理脚本返回结果为空, {}, {}", addr(), BytesText(data), result->Plain());
    }
    return std::vector<entity::Point>{};
  }

  std::vector<entity::Point> points;
  for (const ParseResult& r : *records) {
    const std::string id(core::TrimSpace(r.ID));
    if (id.empty()) {
      if (auto* l = limiter_.Allow(log, LogKind::kEmptyId)) {
        l->Warnf("解析数据: 客户端={}. 解析脚本处理结果, ID 字段为空, {}", addr(), ClipText(RecordText(r)));
      }
      continue;
    }
    if (!r.Values || r.Values->empty()) {
      if (auto* l = limiter_.Allow(log, LogKind::kEmptyValues)) {
        l->Warnf("解析数据: 客户端={},设备={}. 解析脚本处理结果, values 为空", addr(), ClipText(id));
      }
      continue;
    }
    const std::string table(core::TrimSpace(r.Table));
    const model::Device* device = nullptr;
    if (!table.empty()) {
      device = devices_->GetDeviceWithTable(table, id);
      if (device == nullptr) {
        unknown_device = true;
        if (auto* l = limiter_.Allow(log, LogKind::kNoDeviceInTable)) {
          l->Warnf("解析数据: 客户端={},设备表={},设备={}. 未在设备表中找到自定义标识关联的设备", addr(),
                   ClipText(table), ClipText(id));
        }
        continue;
      }
    } else {
      const auto found = devices_->GetDevice(id);
      if (found.empty()) {
        unknown_device = true;
        if (auto* l = limiter_.Allow(log, LogKind::kNoDevice)) {
          l->Warnf("解析数据: 客户端={},设备={}. 根据自定义标识未找到设备", addr(), ClipText(id));
        }
        continue;
      }
      if (found.size() > 1) {
        unknown_device = true;
        if (auto* l = limiter_.Allow(log, LogKind::kManyDevices)) {
          std::string ids;
          for (const auto* d : found) ids += (ids.empty() ? "" : " ") + d->ModelId + "#" + d->Id;
          l->Warnf("解析数据: 客户端={},设备={}. 解析脚本处理结果, 根据自定义标识找到多个设备, [{}]", addr(), id,
                   ClipText(ids));
        }
        continue;
      }
      device = found[0];
    }
    if (logger::IsLevelEnabled(logger::DebugLevel)) {
      std::string tags;
      for (const auto& t : device->Config.Tags) tags += (tags.empty() ? "" : " ") + t->ID;
      logger::Debugf("解析数据: 客户端={},设备表={},设备={}. 解析数据, 数据点列表 [{}], 脚本返回值 {}", addr(), table,
                     device->Id, tags, RecordText(r));
    }
    entity::Point p;
    for (const auto& tag : device->Config.Tags) {
      auto it = r.Values->find(tag->ID);
      if (it == r.Values->end()) {
        if (auto* l = limiter_.Allow(log, LogKind::kMissingTag)) {
          l->Warnf("解析数据: 客户端={},设备表={},设备={}. 未在脚本返回值中找数据点 '{}' 的值, {}", addr(), table,
                   device->Id, tag->ID, ClipText(RecordText(r)));
        }
        continue;
      }
      p.Fields.push_back({std::shared_ptr<const entity::Tag>(tag_owner_, tag.get()), it->second});
    }
    if (p.Fields.empty()) {
      // Written without the loop's context, as the debug line above.
      const logger::Logger fallback = logger::Default();
      if (auto* l = limiter_.Allow(fallback, LogKind::kNoFields)) {
        l->Warnf("解析数据: 客户端={},设备表={},设备={}. 未从 values 字段中解析出有效数据, {}", addr(), table,
                 device->Id, ClipText(RecordText(r)));
      }
      continue;
    }
    if (log.IsLevelEnabled(logger::DebugLevel)) {
      log.Debugf("解析数据: 客户端={},设备表={},设备={}. 处理后的最终有效值, {} 个数据点", addr(), table, device->Id,
                 p.Fields.size());
    }
    p.Table = device->ModelId;
    p.ID = device->Id;
    p.UnixTime = r.Time;
    p.FieldTypes = std::map<std::string, std::string>{};
    points.push_back(std::move(p));
  }
  if (points.empty()) {
    if (unknown_device) count.outcome = metrics::RunOutcome::kUnknownDevice;
    return core::Error("数据处理脚本的返回结果全部解析失败");
  }
  count.outcome = metrics::RunOutcome::kOk;
  return points;
}

}  // namespace service
