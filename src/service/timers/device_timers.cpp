/*
 * Turns a device's timer definitions into scheduled script runs. New does the checking and
 * building and fills one slot per usable definition; Start only hands those slots to the
 * millisecond timer or the cron scheduler, and Stop halts both and interrupts the scripts. The
 * scheduled callbacks share ownership of their script and take its running lock around each run,
 * so runs of one timer never overlap.
 */
#include "service/timers/device_timers.h"

#include <fmt/format.h>

#include <mutex>

#include "core/text.h"
#include "logger/logger.h"
#include "sdk/metrics/metrics.h"
#include "service/script/timer_script.h"

namespace service {

std::unique_ptr<DeviceTimers> DeviceTimers::New(const std::string& tableId, const model::Device& device,
                                                const std::string& project, const std::string& group,
                                                core::Duration timer_limit, core::Clock& clock) {
  std::unique_ptr<DeviceTimers> s(new DeviceTimers(clock));
  s->loggerCtx_ = logger::NewPGTMContext(core::Context(), project, group, tableId, "定时器");
  s->deviceConf_ = device;
  s->tableId_ = tableId;
  s->deviceId_ = device.Id;
  const logger::Logger log = logger::WithContext(s->loggerCtx_);
  const auto& defs = device.Config.Settings.Timers;
  // Slots keep the index of their definition, because Start pairs timers_[i] with defs[i]. Of
  // three definitions with the second disabled, slots 0 and 2 are filled and slot 1 keeps a null
  // script.
  s->timers_.resize(defs.size());
  for (size_t i = 0; i < defs.size(); ++i) {
    const model::TimerConfig& tc = defs[i];
    if (!tc.Enabled) {
      log.Infof("定时器 '{}' 未启用", tc.Name);
    } else if (core::TrimSpace(tc.Script).empty()) {
      log.Warnf("定时器 '{}' 已启用, 但没有配置脚本, 不启用", tc.Name);
    } else if (core::TrimSpace(tc.Cron).empty()) {
      log.Warnf("定时器 '{}' 已启用, 但没有配置执行周期, 不启用", tc.Name);
    } else {
      auto t = TimerScript::Build(tableId, device, tc, timer_limit);
      if (!t.ok()) {
        log.Warnf("初始化定时器 '{}' 失败, {:+}", tc.Name, t.status());
        continue;
      }
      // The schedule is read here too, so that everything wrong with a new
      // configuration is known before the running one is replaced.
      auto schedule = jobtimer::parseTimer(tc.Cron);
      if (!schedule.ok()) {
        log.Errorf("解析定时器 '{}' 的执行周期 '{}' 失败, {:+}", tc.Name, tc.Cron, schedule.status());
        continue;
      }
      // A millisecond period is not checked as a cron expression. For the others the parse result
      // is dropped, since Start passes the text itself to AddJob.
      if (!schedule->is_ms) {
        if (auto parsed = cron::Parse(tc.Cron); !parsed.ok()) {
          log.Errorf("启动定时器 '{}' 失败, {:+}", tc.Name, parsed.status());
          continue;
        }
      }
      s->timers_[i] = Slot{std::move(*t), *schedule};
    }
  }
  return s;
}

// Often a second Stop, after the driver's own, or a Stop of a set that was never started because
// its server failed to start; Stop has to allow both.
DeviceTimers::~DeviceTimers() { (void)Stop(); }

core::Status DeviceTimers::Start() {
  const logger::Logger log = logger::WithContext(loggerCtx_);
  if (timers_.empty()) {
    log.Infof("未配置定器时或所有定时器未启用或配置无效");
    return core::Status::Ok();
  }
  const auto& defs = deviceConf_.Config.Settings.Timers;
  for (size_t i = 0; i < timers_.size(); ++i) {
    if (!timers_[i].script) continue;
    const model::TimerConfig& tc = defs[i];
    std::shared_ptr<TimerScript> t = timers_[i].script;
    const jobtimer::TimerSpec& schedule = timers_[i].schedule;
    if (schedule.is_ms) {
      // Waits for the running lock where the cron callback below skips. The captured t keeps the
      // script alive if the set is destroyed during a run.
      auto job = customTimers_.AddFunc(std::chrono::milliseconds(schedule.ms), [t, log] {
        core::MutexLock lk(t->running());
        t->Run(log);
      });
      if (!job.ok()) log.Errorf("启动定时器 '{}' 失败, {:+}", tc.Name, job.status());
      continue;
    }
    auto id = cronInst_.AddJob(tc.Cron, [t, log] {
      if (!t->running().TryLock()) {
        metrics::Metrics::Get().TimerRun(metrics::TimerOutcome::kSkipped);
        log.Debugf("定时器 '{}' 上一次执行尚未结束, 跳过本次执行", t->name());
        return;
      }
      // TryLock already took the lock; adopt_lock makes the guard only release it, on every way
      // out of the run.
      core::MutexLock lk(t->running(), std::adopt_lock);
      t->Run(log);
    });
    if (!id.ok()) {
      log.Errorf("启动定时器 '{}' 失败, {:+}", tc.Name, id.status());
      continue;
    }
    log.Infof("启动定时器 '{}' 成功, 执行周期 '{}'", tc.Name, tc.Cron);
  }
  cronInst_.Start();
  return core::Status::Ok();
}

core::Status DeviceTimers::Stop() {
  // The schedulers stop before the interrupts, so that no new run falls due after its script was
  // interrupted.
  cronInst_.Stop();
  customTimers_.Clear();
  // A run still going ends at its next interrupt check or wake-up of a sleep.
  for (const auto& t : timers_) {
    if (t.script) t.script->Interrupt();
  }
  return core::Status::Ok();
}

}  // namespace service
