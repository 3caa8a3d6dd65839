/*
 * Turns schedule text into immutable Schedule objects and runs functions at the times those give.
 * Parse strips a zone prefix, then either builds a fixed-delay schedule or has each of six fields
 * turned into a 64-bit mask by Field, Range and Number; SpecSchedule walks the wall clock against
 * those masks and converts matches to instants through its zone. Cron keeps one loop thread that
 * waits for the earliest due time, asks the schedule for the following one and starts the function
 * on a separate thread. AddJob, Start, Stop and the loop share the entries and flags under mu_.
 */
#include "timer/cron.h"

#include <cctz/civil_time.h>
#include <cctz/time_zone.h>
#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <sstream>

#include "core/assign_or_return.h"
#include "core/duration.h"
#include "core/text.h"
#include "logger/logger.h"

namespace cron {
namespace {

// Bit 63 cannot clash with a field value, since the greatest value of any field is 59. DayMatches
// reads it to tell an open day field from a restricted one.
constexpr uint64_t kStar = uint64_t{1} << 63;  // the field was "*" or "?"

struct Bounds {
  int min, max;
  const char* const* names;  // three-letter names for min.., or nullptr
};
const char* const kMonths[] = {"jan", "feb", "mar", "apr", "may", "jun", "jul", "aug", "sep", "oct", "nov", "dec"};
const char* const kDays[] = {"sun", "mon", "tue", "wed", "thu", "fri", "sat"};
const Bounds kSeconds{0, 59, nullptr}, kMinutes{0, 59, nullptr}, kHours{0, 23, nullptr}, kDom{1, 31, nullptr},
    kMonth{1, 12, kMonths}, kDow{0, 6, kDays};

// Sets bit i for min, min + step and so on up to max: 10, 59 and 20 give bits 10, 30 and 50. The
// step must be positive, or the loop would never reach max; Range checks that and the limits
// first.
uint64_t Bits(int min, int max, int step) {
  uint64_t b = 0;
  for (int i = min; i <= max; i += step) b |= uint64_t{1} << i;
  return b;
}

// Reads a name or a plain decimal number; "mar" is index 2 of kMonths, so 1 + 2 = 3. The result is
// not checked against the field's limits here, Range does that.
core::Result<int> Number(const std::string& s, const Bounds& r) {
  const std::string lower = core::AsciiLower(s);
  if (r.names != nullptr) {
    for (int i = 0; i <= r.max - r.min; ++i) {
      if (lower == r.names[i]) return r.min + i;
    }
  }
  // Nine digits at most keep the value below the limit of a 32-bit int, so std::stoi cannot throw.
  // A sign or a blank is refused too.
  if (s.empty() || s.find_first_not_of("0123456789") != std::string::npos || s.size() > 9) {
    return core::Errorf("\"{}\" is not a number", s);
  }
  return std::stoi(s);
}

// Empty pieces are kept, so "1,,2" gives three parts and Number then rejects the empty one. The
// result has at least one element, which lets Range index [0] without a check.
std::vector<std::string> Split(const std::string& s, char sep) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : s) {
    if (c == sep) {
      out.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  out.push_back(cur);
  return out;
}

core::Result<uint64_t> Range(const std::string& expr, const Bounds& r) {
  const auto step_parts = Split(expr, '/');
  if (step_parts.size() > 2) return core::Errorf("{}: more than one '/' in one field", expr);
  const auto low_high = Split(step_parts[0], '-');
  if (low_high.size() > 2) return core::Errorf("{}: more than one '-' in one range", expr);
  int start = 0, end = 0, step = 1;
  uint64_t extra = 0;
  if (low_high[0] == "*" || low_high[0] == "?") {
    if (low_high.size() > 1) return core::Errorf("\"{}\" is not a number", low_high[1]);
    start = r.min;
    end = r.max;
    extra = kStar;
  } else {
    ASSIGN_OR_RETURN(start, Number(low_high[0], r));
    end = start;
    if (low_high.size() == 2) {
      ASSIGN_OR_RETURN(end, Number(low_high[1], r));
    }
  }
  if (step_parts.size() == 2) {
    ASSIGN_OR_RETURN(step, Number(step_parts[1], Bounds{0, 0, nullptr}));
    // "n/step" means n through the maximum.
    if (low_high.size() == 1 && extra == 0) end = r.max;
    if (step > 1) extra = 0;
  }
  if (start < r.min) return core::Errorf("{}: {} is below the least value of the field, {}", expr, start, r.min);
  if (end > r.max) return core::Errorf("{}: {} is above the greatest value of the field, {}", expr, end, r.max);
  // Ranges do not wrap around: "fri-sun" is 5 to 0 and fails here.
  if (start > end) return core::Errorf("{}: the range starts at {}, after its end {}", expr, start, end);
  if (step <= 0) return core::Errorf("{}: the step must be a positive number", expr);
  return Bits(start, end, step) | extra;
}

core::Result<uint64_t> Field(const std::string& field, const Bounds& r) {
  uint64_t bits = 0;
  for (const std::string& part : Split(field, ',')) {
    ASSIGN_OR_RETURN(const uint64_t b, Range(part, r));
    // A star in one item marks the whole field, because kStar is merged along with the value bits.
    bits |= b;
  }
  return bits;
}

bool Has(uint64_t bits, int i) { return (bits >> i) & 1; }

class SpecSchedule final : public Schedule {
 public:
  uint64_t second = 0, minute = 0, hour = 0, dom = 0, month = 0, dow = 0;
  cctz::time_zone zone;

  Time Next(Time t) const override {
    // Wall-clock candidates from an hour before `t`, so the second pass of a
    // repeated hour is found too; the first whose instant is after `t` wins.
    const auto secs = std::chrono::time_point_cast<std::chrono::seconds>(t);
    const cctz::civil_second from = cctz::convert(secs, zone) - 3600;
    std::optional<cctz::civil_second> c = NextCivil(from + 1);
    while (c.has_value()) {
      const cctz::time_zone::civil_lookup l = zone.lookup(*c);
      std::vector<Time> instants;
      switch (l.kind) {
        case cctz::time_zone::civil_lookup::UNIQUE:
          instants.push_back(l.pre);
          break;
        case cctz::time_zone::civil_lookup::SKIPPED:
          // For 02:30 in a gap from 02:00 to 03:00 this is the instant at which clocks show 03:00.
          // Other candidates in the same gap give the same instant, and the comparison with t
          // keeps it from being returned again.
          instants.push_back(l.trans);  // the end of the gap
          break;
        case cctz::time_zone::civil_lookup::REPEATED:
          instants.push_back(l.pre);
          if ((hour & Bits(0, 23, 1)) == Bits(0, 23, 1)) instants.push_back(l.post);
          break;
      }
      for (Time i : instants) {
        if (i > t) return i;
      }
      // NextCivil may return its own argument, so the search must move on by a second to make
      // progress.
      c = NextCivil(*c + 1);
    }
    return Time::min();
  }

 private:
  // An open day field has all its value bits set, so requiring both leaves the decision to the
  // other field. With day 13 and "fri" both restricted, every 13th and every Friday match.
  bool DayMatches(const cctz::civil_day& d) const {
    const bool dom_match = Has(dom, d.day());
    const int wd = (static_cast<int>(cctz::get_weekday(d)) + 1) % 7;  // cctz: monday = 0
    const bool dow_match = Has(dow, wd);
    if ((dom & kStar) || (dow & kStar)) return dom_match && dow_match;
    return dom_match || dow_match;
  }

  // The first civil second at or after `c` that matches every field.
  std::optional<cctz::civil_second> NextCivil(cctz::civil_second c) const {
    // Bounds the search for dates that never come, such as 30 February; without it the loop would
    // not end.
    const auto limit = c.year() + 5;
    while (c.year() <= limit) {
      if (!Has(month, c.month())) {
        // Going through the coarser civil type resets the smaller units: 31 January 13:05:09
        // becomes 1 February 00:00:00. Each step restarts the checks at the month, as it may have
        // carried into a new day, month or year.
        c = cctz::civil_second(cctz::civil_month(c) + 1);
        continue;
      }
      if (!DayMatches(cctz::civil_day(c))) {
        c = cctz::civil_second(cctz::civil_day(c) + 1);
        continue;
      }
      if (!Has(hour, c.hour())) {
        c = cctz::civil_second(cctz::civil_hour(c) + 1);
        continue;
      }
      if (!Has(minute, c.minute())) {
        c = cctz::civil_second(cctz::civil_minute(c) + 1);
        continue;
      }
      if (!Has(second, c.second())) {
        c += 1;
        continue;
      }
      return c;
    }
    return std::nullopt;
  }
};

class EverySchedule final : public Schedule {
 public:
  explicit EverySchedule(std::chrono::seconds d) : delay(d) {}
  std::chrono::seconds delay;
  // Drops the fraction of a second before adding, so 10.7 s with a delay of 5 s gives 15 s.
  // Parse's minimum of 1 s keeps the result after t in spite of that.
  Time Next(Time t) const override {
    // A delay that carries the time past the clock's range has no activation
    // (it would otherwise wrap into the past and fire without pause).
    const auto from = std::chrono::time_point_cast<std::chrono::seconds>(t);
    const auto last = std::chrono::time_point_cast<std::chrono::seconds>(Time::max());
    if (delay > last - from) return Time::min();
    return from + delay;
  }
};

}  // namespace

core::Result<std::shared_ptr<const Schedule>> Parse(const std::string& input) {
  std::string expr(core::TrimSpace(input));
  if (expr.empty()) return core::Error("the schedule is empty");
  cctz::time_zone zone;
  if (!cctz::load_time_zone("localtime", &zone)) zone = cctz::local_time_zone();
  // The prefix must stand at the very start and ends at the first blank: "TZ=UTC @daily" leaves
  // "@daily" with zone UTC. A prefix with nothing behind it leaves an empty text, which fails the
  // field count below.
  for (const char* prefix : {"TZ=", "CRON_TZ="}) {
    if (expr.rfind(prefix, 0) == 0) {
      const size_t end = expr.find_first_of(" \t");
      const std::string name =
          expr.substr(std::strlen(prefix), end == std::string::npos ? std::string::npos : end - std::strlen(prefix));
      if (!cctz::load_time_zone(name, &zone)) return core::Errorf("unknown time zone {}", name);
      expr = end == std::string::npos ? "" : std::string(core::TrimSpace(expr.substr(end)));
      break;
    }
  }
  if (expr.rfind('@', 0) == 0) {
    if (expr.rfind("@every ", 0) == 0 || expr.rfind("@every\t", 0) == 0) {
      const std::string text(core::TrimSpace(expr.substr(6)));
      auto d = core::ParseDuration(text);
      if (!d.ok()) return core::Errorf("{}: {}", expr, d.status().message());
      // The cast cuts toward zero: 1500ms becomes 1 s, while 200ms becomes 0 and is then raised to
      // 1 s.
      auto secs = std::chrono::duration_cast<std::chrono::seconds>(*d);
      if (secs < std::chrono::seconds(1)) secs = std::chrono::seconds(1);
      return std::shared_ptr<const Schedule>(std::make_shared<EverySchedule>(secs));
    }
    static const std::pair<const char*, const char*> kDescriptors[] = {
        {"@yearly", "0 0 0 1 1 *"}, {"@annually", "0 0 0 1 1 *"}, {"@monthly", "0 0 0 1 * *"},
        {"@weekly", "0 0 0 * * 0"}, {"@daily", "0 0 0 * * *"},    {"@midnight", "0 0 0 * * *"},
        {"@hourly", "0 0 * * * *"}};
    bool found = false;
    // Names are compared exactly, so "@Daily" is unknown. A match is replaced by its six fields
    // and goes through the ordinary parsing below.
    for (const auto& [name, expansion] : kDescriptors) {
      if (expr == name) {
        expr = expansion;
        found = true;
        break;
      }
    }
    if (!found)
      return core::Errorf(
          "{}: unknown schedule name (@yearly, @annually, @monthly, @weekly, @daily, @midnight, @hourly or @every "
          "<duration>)",
          expr);
  }
  std::vector<std::string> fields;
  std::istringstream in(expr);
  for (std::string f; in >> f;) fields.push_back(f);
  if (fields.size() != 6)
    return core::Errorf("{}: a schedule has 6 fields, seconds first; this one has {}", expr, fields.size());
  auto s = std::make_shared<SpecSchedule>();
  s->zone = zone;
  // Both arrays follow the order of the fields in the text and must stay in step, since one index
  // picks the limits and the target mask.
  const Bounds* bounds[] = {&kSeconds, &kMinutes, &kHours, &kDom, &kMonth, &kDow};
  uint64_t* out[] = {&s->second, &s->minute, &s->hour, &s->dom, &s->month, &s->dow};
  for (size_t i = 0; i < 6; ++i) {
    ASSIGN_OR_RETURN(*out[i], Field(fields[i], *bounds[i]));
  }
  return std::shared_ptr<const Schedule>(std::move(s));
}

// ---------------------------------------------------------------------------

Cron::~Cron() {
  Stop();
  std::vector<Run> runs;
  {
    core::MutexLock lk(mu_);
    // Taken out under the lock but joined after it is released, since a run still in progress may
    // call AddJob or another method that needs mu_.
    runs.swap(runs_);
  }
  for (Run& r : runs) {
    if (r.thread.get_id() == std::this_thread::get_id()) {
      r.thread.detach();  // a run ending its own scheduler: its thread ends by itself
    } else if (r.thread.joinable()) {
      r.thread.join();
    }
  }
}

// Neither a failure to start the thread (no memory, no threads left) nor an
// exception of the run ends the process: the run fails with an error line
// and the schedule goes on.
void Cron::StartRunLocked(const std::shared_ptr<Func>& fn) {
  ReapLocked();
  try {
    // The thread shares ownership of the function and this flag and holds no pointer to the Cron,
    // so both outlive a detached run's scheduler.
    auto finished = std::make_shared<std::atomic<bool>>(false);
    std::thread t([fn, finished] {
      try {
        (*fn)();
      } catch (const std::exception& e) {
        logger::Errorf("定时任务执行失败, {}", e.what());
      } catch (...) {
        logger::Errorf("定时任务执行失败, 未知异常");
      }
      finished->store(true);
    });
    runs_.push_back(Run{std::move(t), std::move(finished)});
  } catch (const std::exception& e) {
    logger::Errorf("定时任务启动失败, {}", e.what());
  }
}

void Cron::ReapLocked() {
  for (auto it = runs_.begin(); it != runs_.end();) {
    if (!it->finished->load()) {
      ++it;
      continue;
    }
    // The flag is set at the end of the thread's function, so this join is short even with mu_
    // held. It must come before the erase, because destroying or overwriting a joinable
    // std::thread terminates the process.
    if (it->thread.joinable()) it->thread.join();
    it = runs_.erase(it);
  }
}

core::Result<int> Cron::AddJob(const std::string& expr, Func fn) {
  // Parsing comes before the lock and the id, so a bad expression changes nothing and does not
  // hold up the loop.
  ASSIGN_OR_RETURN(auto schedule, Parse(expr));
  core::MutexLock lk(mu_);
  const int id = ++next_id_;
  Entry e{id, std::move(schedule), std::make_shared<Func>(std::move(fn)), Time::min()};
  if (running_) e.next = e.schedule->Next(clock_.WallNow());
  entries_.push_back(std::move(e));
  // A bare notification would not end the loop's wait; its condition looks for a changed count.
  ++changes_;
  cv_.notify_all();
  return id;
}

void Cron::Start() {
  core::MutexLock lk(mu_);
  if (running_) return;
  running_ = true;
  ++generation_;
  const Time now = clock_.WallNow();
  // Times are counted afresh from now, so activations missed while stopped are not made up.
  for (Entry& e : entries_) e.next = e.schedule->Next(now);
  loop_ = std::thread([this] { Loop(); });
}

void Cron::Stop() {
  std::thread t;
  {
    core::MutexLock lk(mu_);
    if (!running_) return;
    running_ = false;
    ++generation_;
    // Moved out so that the join happens without mu_, which the loop needs to wake and return.
    t = std::move(loop_);
  }
  cv_.notify_all();
  if (t.joinable()) t.join();
}

size_t Cron::size() const {
  core::MutexLock lk(mu_);
  return entries_.size();
}

void Cron::Loop() {
  core::MutexLock lk(mu_);
  const uint64_t gen = generation_;
  while (running_ && generation_ == gen) {
    Time earliest = Time::max();
    for (const Entry& e : entries_) {
      // Time::min() marks an entry without an activation; it must be passed over, or it would look
      // like the most overdue one.
      if (e.next != Time::min() && e.next < earliest) earliest = e.next;
    }
    const uint64_t seen = changes_;
    const auto wake = [&]() REQUIRES(mu_) { return !running_ || generation_ != gen || changes_ != seen; };
    if (earliest == Time::max()) {
      cv_.wait(lk.Native(), wake);
      continue;
    }
    // True means the wait was ended by its condition, so the loop checks whether to go on and
    // works out the earliest time again.
    if (clock_.WaitUntilWall(lk.Native(), cv_, earliest, wake)) continue;
    const Time now = clock_.WallNow();
    for (Entry& e : entries_) {
      if (e.next == Time::min() || e.next > now) continue;
      // Counted from now and not from the old due time, so a late loop runs an entry once: due at
      // 10:00 each minute but seen at 10:03:20, it next runs at 10:04.
      e.next = e.schedule->Next(now);
      StartRunLocked(e.fn);
    }
  }
}

}  // namespace cron
