/*
 * Encodes log records as single lines and keeps the process-wide default logger. Attributes are
 * encoded once, when they are bound, in the form the handler asks for; Write only puts time, level
 * and message in front of them and passes the line to the sink. The context functions store fields
 * under typed keys, and WithContext reads them back in a fixed order. The default logger sits in
 * an atomic slot next to a change counter: SetDefault updates both, and each thread reads through
 * its own cached copy until the counter moves.
 */
#include "logger/logger.h"

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>

#include "core/text.h"
#include "logger/rotating_file.h"

namespace logger {
namespace {

// ---- record encoding ----

bool NeedsQuoting(std::string_view s) {
  // An empty value is quoted so that it shows as "" instead of leaving nothing after the equals
  // sign.
  if (s.empty()) return true;
  // The bytes are taken as unsigned: as negative chars, UTF-8 bytes from 0x80 up would compare
  // below the space and force quotes.
  for (unsigned char c : s) {
    if (c <= ' ' || c == '=' || c == '"' || c == 0x7F) return true;
  }
  return false;
}

void AppendTextString(std::string& out, std::string_view s) {
  if (NeedsQuoting(s)) {
    core::AppendJsonString(out, s);
  } else {
    out.append(s);
  }
}

void AppendValue(std::string& out, const AttrValue& v, bool json) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string>) {
          if (json) {
            core::AppendJsonString(out, x);
          } else {
            AppendTextString(out, x);
          }
        } else if constexpr (std::is_same_v<T, bool>) {
          out += x ? "true" : "false";
        } else if constexpr (std::is_same_v<T, double>) {
          // JSON has no number for NaN or the infinities, so they become strings there; the text
          // form writes the same words bare.
          if (std::isfinite(x)) {
            fmt::format_to(std::back_inserter(out), "{}", x);
          } else {
            const std::string t = std::isnan(x) ? "NaN" : (x > 0 ? "+Inf" : "-Inf");
            if (json) {
              core::AppendJsonString(out, t);
            } else {
              out.append(t);
            }
          }
        } else {
          fmt::format_to(std::back_inserter(out), "{}", x);
        }
      },
      v.get());
}

// Each attribute brings its own leading separator, for example ,"table":"t1" in JSON or a space
// and table=t1 in text. Encoded attributes can therefore be joined end to end and put straight
// after the message.
void AppendAttr(std::string& out, std::string_view key, const AttrValue& v, bool json) {
  if (json) {
    out.push_back(',');
    core::AppendJsonString(out, key);
    out.push_back(':');
  } else {
    out.push_back(' ');
    AppendTextString(out, key);
    out.push_back('=');
  }
  AppendValue(out, v, json);
}

// RFC 3339 local time with milliseconds; the second-resolution prefix is cached per thread.
void AppendTime(std::string& out, std::chrono::system_clock::time_point now) {
  const auto ms_total = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  // A count of 1700000000123 ms splits into second 1700000000 and 123 ms; only the second decides
  // whether the cached texts are still good.
  const time_t secs = static_cast<time_t>(ms_total / 1000);
  const int ms = static_cast<int>(ms_total % 1000);
  thread_local time_t cached_secs = -1;
  thread_local char prefix[64];
  thread_local char zone[16];
  // The zone is renewed together with the prefix, so a change of the UTC offset, as at the start
  // of summer time, shows up with the next second that is logged.
  if (secs != cached_secs) {
    struct tm tm {};
    ::localtime_r(&secs, &tm);
    std::snprintf(prefix, sizeof prefix, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec);
    // tm_gmtoff counts seconds east of UTC: 19800 gives off = 330 minutes and +05:30, while -12600
    // gives -210 and -03:30. The sign is written separately, hence the absolute value below.
    const long off = tm.tm_gmtoff / 60;
    if (off == 0) {
      std::snprintf(zone, sizeof zone, "Z");
    } else {
      const int a = static_cast<int>(std::labs(off) % (24L * 60));
      std::snprintf(zone, sizeof zone, "%c%02d:%02d", off < 0 ? '-' : '+', a / 60, a % 60);
    }
    cached_secs = secs;
  }
  char frac[8];
  std::snprintf(frac, sizeof frac, ".%03d", ms);
  out += prefix;
  out += frac;
  out += zone;
}

// ---- context fields: private key types, so no other code can collide with them ----
struct TextField {
  using Value = std::string;
};
// The text keys inherit nothing but their Value type. The key type itself names the field in With
// and Find, so each field needs a struct of its own even though the bodies are empty.
struct traceIDKey : TextField {};
struct userIDKey : TextField {};
struct tagKey : TextField {};
struct stackKey {
  using Value = core::Status;
};
struct serviceKey : TextField {};
struct moduleKey : TextField {};
struct projectKey : TextField {};
struct tableKey : TextField {};
struct groupKey : TextField {};
struct suggestKey : TextField {};
struct focusKey {
  using Value = Focus;
};
struct tableDataKey : TextField {};
struct flowKey : TextField {};
struct detailKey : TextField {};
struct spanKey {
  using Value = SpanContext;
};

// An absent field and an empty one both come back as an empty string. WithContext relies on this
// to leave out both, and the project and service lookups to fall back for both.
template <class K>
std::string Text(const core::Context& ctx) {
  const std::string* s = ctx.Find<K>();
  return s == nullptr ? std::string() : *s;
}

// ---- the default slot ----

std::shared_ptr<const Handler> InitialHandler() {
  // In use until InitLogger or SetDefault installs another logger: text records on stderr, from
  // info severity up.
  auto h = std::make_shared<Handler>();
  h->sink = std::make_shared<SyncSink>(std::make_unique<FdWriter>(STDERR_FILENO));
  h->json = false;
  h->level = std::make_shared<LevelVar>(Severity::kInfo);
  return h;
}

// A function-local static is built on first use, so logging from another file's static
// initialisers finds a ready slot whatever the initialisation order.
std::atomic<std::shared_ptr<const Logger>>& Slot() {
  static std::atomic<std::shared_ptr<const Logger>> slot{std::make_shared<const Logger>(InitialHandler(), Syslog{})};
  return slot;
}

// Counts the changes of the default logger.
std::atomic<uint64_t>& Generation() {
  // Starts at 1 while a thread's Seen starts at 0, so the first call on each thread loads the
  // slot.
  static std::atomic<uint64_t> generation{1};
  return generation;
}

// The default logger as this thread last saw it, loaded again after a change.
// Loading the slot itself takes a lock and a reference count that every
// thread shares, which receive loops on several cores would pass back and
// forth for each datagram; this costs one read of a rarely written counter.
// The logger it replaces stays until the next change, so that a caller up
// this thread's stack may still use it.
const Logger& Current() {
  struct Seen {
    uint64_t generation = 0;
    std::shared_ptr<const Logger> logger;
    std::shared_ptr<const Logger> previous;
  };
  thread_local Seen seen;
  // The counter is read before the slot. If the default changes in between, the thread holds the
  // newer logger under the older number and merely loads again next time; in the reverse order it
  // could keep the old logger under the new number.
  const uint64_t generation = Generation().load(std::memory_order_acquire);
  if (generation != seen.generation || !seen.logger) {
    seen.previous = std::move(seen.logger);
    seen.logger = Slot().load();
    seen.generation = generation;
  }
  return *seen.logger;
}

}  // namespace

Severity SeverityOf(LogLevel level) {
  switch (level) {
    case PanicLevel:
    case FatalLevel:
    case ErrorLevel:
      return Severity::kError;
    case WarnLevel:
      return Severity::kWarn;
    case DebugLevel:
      return Severity::kDebug;
    // Takes InfoLevel and every number above DebugLevel, so setting level 6 hides debug records
    // instead of showing more.
    default:
      return Severity::kInfo;
  }
}

namespace {

// DEBUG, INFO, WARN, ERROR
const char* SeverityName(Severity s) {
  switch (s) {
    case Severity::kDebug:
      return "DEBUG";
    case Severity::kInfo:
      return "INFO";
    case Severity::kWarn:
      return "WARN";
    case Severity::kError:
      return "ERROR";
  }
  return "INFO";
}

}  // namespace

// The handler, its sink and its level must all be set: the methods dereference them without a
// check.
Logger::Logger(std::shared_ptr<const Handler> h, logger::Syslog syslog)
    : h_(std::move(h)), syslog_(std::move(syslog)) {}

// The attribute is encoded at once in this handler's form and added at the end of the copy. Keys
// are not compared, so binding the same key twice writes it twice. The copy shares the handler,
// and with it the level and the sink.
Logger Logger::WithField(std::string_view key, const AttrValue& value) const noexcept {
  Logger l = *this;
  try {
    AppendAttr(l.attrs_, key, value, h_->json);
  } catch (...) {
  }
  return l;
}

Logger Logger::WithContext(const core::Context& ctx) const noexcept {
  Logger l = *this;
  try {
    std::string& a = l.attrs_;
    const bool j = h_->json;
    // Skips empty values, so a context field that was never set leaves no attribute.
    auto text = [&](std::string_view key, const std::string& v) {
      if (!v.empty()) AppendAttr(a, key, v, j);
    };
    text("trace_id", Text<traceIDKey>(ctx));
    text("user_id", Text<userIDKey>(ctx));
    text("tag", Text<tagKey>(ctx));
    // An OK status counts as no stack, just like a missing one.
    if (const auto* st = ctx.Find<stackKey>(); st != nullptr && !st->ok()) {
      AppendAttr(a, "stack", st->Detailed(), j);
    }
    if (const auto* span = ctx.Find<spanKey>()) {
      // Two lower-case digits per byte, so 0x0a 0xff gives 0aff. Identifiers that are all zero
      // give an empty string, which text() then leaves out.
      auto hex = [](const auto& bytes) {
        std::string out;
        bool nonzero = false;
        for (uint8_t b : bytes) {
          nonzero = nonzero || b != 0;
          fmt::format_to(std::back_inserter(out), "{:02x}", b);
        }
        return nonzero ? out : std::string();
      };
      text("traceId", hex(span->trace_id));
      text("spanId", hex(span->span_id));
    }
    // The context's service wins over the configured one. The logType marker is written only when
    // one of them gives a name, so the two attributes appear together or not at all.
    std::string service = Text<serviceKey>(ctx);
    if (service.empty()) service = syslog_.ServiceName;
    if (!service.empty()) {
      AppendAttr(a, "logType", "__syslog__", j);
      AppendAttr(a, "service", service, j);
    }
    text("module", Text<moduleKey>(ctx));
    std::string project = Text<projectKey>(ctx);
    text("projectId", project.empty() ? syslog_.ProjectId : project);
    text("table", Text<tableKey>(ctx));
    text("group", Text<groupKey>(ctx));
    text("suggest", Text<suggestKey>(ctx));
    // Zero and negative values count as unset, in line with FromFocusContext, which returns 0 for
    // a missing field.
    if (const Focus* f = ctx.Find<focusKey>(); f != nullptr && *f > 0) {
      AppendAttr(a, "focus", *f, j);
    }
    text("tableData", Text<tableDataKey>(ctx));
    text("flow", Text<flowKey>(ctx));
    text("detail", Text<detailKey>(ctx));
  } catch (...) {
  }
  return l;
}

// The level is not tested here; Logf and Logln do that before they format anything, and a direct
// caller gets its record written whatever the threshold.
void Logger::Write(Severity s, std::string_view msg) const noexcept {
  try {
    std::string rec;
    rec.reserve(96 + msg.size() + attrs_.size());
    const auto now = std::chrono::system_clock::now();
    if (h_->json) {
      // The time and level go in without escaping because they consist of digits, fixed
      // punctuation and fixed words; the message may hold anything and is escaped.
      rec += "{\"time\":\"";
      AppendTime(rec, now);
      rec += "\",\"level\":\"";
      rec += SeverityName(s);
      rec += "\",\"msg\":";
      core::AppendJsonString(rec, msg);
      // With no attributes bound this adds nothing, and the closing brace follows the message
      // directly.
      rec += attrs_;
      rec += "}\n";
    } else {
      rec += "time=";
      AppendTime(rec, now);
      rec += " level=";
      rec += SeverityName(s);
      rec += " msg=";
      AppendTextString(rec, msg);
      rec += attrs_;
      rec += '\n';
    }
    // The sink gets the whole line, newline included, in a single call.
    h_->sink->Write(rec);
  } catch (...) {
    // The record is lost; logging never throws.
  }
}

// Logf holds the bare message against this limit before building the record; the time, level and
// attributes that Write adds are not part of that comparison.
size_t Logger::MessageLimit() const noexcept { return h_->sink->MaxRecordBytes(); }

void Logger::DropOversize() const noexcept { h_->sink->CountDropped(); }

void Logger::Flush() const noexcept { h_->sink->Flush(); }

void Logger::Exit(int code) const noexcept {
  // The flush must come first: _Exit runs no destructors or atexit handlers, so records still
  // queued in an asynchronous sink would be lost.
  Flush();
  std::_Exit(code);
}

// ---- package level ----

void InitLogger(const Config& cfg) {
  // The handler is filled in completely before SetDefault publishes it, since from then on other
  // threads share it as const.
  auto h = std::make_shared<Handler>();
  h->level = std::make_shared<LevelVar>(SeverityOf(cfg.Level));
  std::unique_ptr<Writer> w;
  // "file" without a path falls through to stdout, as does any output name not known here.
  if (cfg.Output == "file" && !cfg.OutputFile.empty()) {
    RotatingFileOptions o;
    o.path = cfg.OutputFile;
    // Megabytes to bytes: a size of 0 means 100, which gives 104857600.
    o.max_bytes = (cfg.RotationSize == 0 ? 100 : cfg.RotationSize) * 1048576;
    o.max_backups = cfg.RotationCount;
    o.max_age_days = cfg.MaxAge;
    w = std::make_unique<RotatingFile>(std::move(o));
  } else if (cfg.Output == "stderr") {
    w = std::make_unique<FdWriter>(STDERR_FILENO);
  } else {
    w = std::make_unique<FdWriter>(STDOUT_FILENO);
  }
  h->sink = std::make_shared<AsyncSink>(std::move(w));
  // Only the exact word "json" selects JSON; any other format gives key=value text.
  h->json = cfg.Format == "json";
  SetDefault(Logger(std::move(h), cfg.Syslog));
}

void SetDefault(Logger l) {
  auto old = Slot().exchange(std::make_shared<const Logger>(std::move(l)));
  // Raised only after the exchange, with release order to match the acquire load in Current: a
  // thread that sees the new number also finds the new logger in the slot. Raised earlier, it
  // could make a thread keep the old logger until the next change.
  Generation().fetch_add(1, std::memory_order_release);
  // Records queued on the old output must not be lost when it goes away.
  if (old) old->Flush();
}

// Returns a copy that shares ownership of the handler, so it stays usable after the default is
// replaced.
Logger Default() { return Current(); }
// Changes the level variable inside the shared handler, so loggers derived earlier from this
// default follow too. A later InitLogger brings a new variable set from its own configuration.
void SetLevel(LogLevel level) { Current().SetLevel(level); }
bool IsLevelEnabled(LogLevel level) { return Current().IsLevelEnabled(level); }
Logger WithContext(const core::Context& ctx) { return Current().WithContext(ctx); }
void Flush() { Current().Flush(); }

// ---- context fields ----

core::Context NewProjectContext(const core::Context& c, std::string v) { return c.With<projectKey>(std::move(v)); }
core::Context NewGroupContext(const core::Context& c, std::string v) { return c.With<groupKey>(std::move(v)); }
core::Context NewTableContext(const core::Context& c, std::string v) { return c.With<tableKey>(std::move(v)); }
core::Context NewTableDataContext(const core::Context& c, std::string v) { return c.With<tableDataKey>(std::move(v)); }
core::Context NewModuleContext(const core::Context& c, std::string v) { return c.With<moduleKey>(std::move(v)); }
core::Context NewSuggestContext(const core::Context& c, std::string v) { return c.With<suggestKey>(std::move(v)); }
core::Context NewFocusContext(const core::Context& c, Focus f) { return c.With<focusKey>(f); }
core::Context NewDetailContext(const core::Context& c, std::string v) { return c.With<detailKey>(std::move(v)); }
core::Context NewTraceIDContext(const core::Context& c, std::string v) { return c.With<traceIDKey>(std::move(v)); }
core::Context NewUserIDContext(const core::Context& c, std::string v) { return c.With<userIDKey>(std::move(v)); }
core::Context NewTagContext(const core::Context& c, std::string v) { return c.With<tagKey>(std::move(v)); }
core::Context NewFlowContext(const core::Context& c, std::string v) { return c.With<flowKey>(std::move(v)); }
core::Context NewStackContext(const core::Context& c, core::Status err) { return c.With<stackKey>(std::move(err)); }
core::Context NewServiceContext(const core::Context& c, std::string v) { return c.With<serviceKey>(std::move(v)); }
core::Context NewSpanContext(const core::Context& c, SpanContext span) { return c.With<spanKey>(span); }

// The fallback is read from the default logger at the time of the call, so the answer for the same
// context can change after SetDefault.
std::string FromProjectContext(const core::Context& c) {
  std::string v = Text<projectKey>(c);
  return v.empty() ? Default().syslog().ProjectId : v;
}
std::string FromServiceContext(const core::Context& c) {
  std::string v = Text<serviceKey>(c);
  return v.empty() ? Default().syslog().ServiceName : v;
}
std::string FromGroupContext(const core::Context& c) { return Text<groupKey>(c); }
std::string FromTableContext(const core::Context& c) { return Text<tableKey>(c); }
std::string FromTableDataContext(const core::Context& c) { return Text<tableDataKey>(c); }
std::string FromModuleContext(const core::Context& c) { return Text<moduleKey>(c); }
std::string FromSuggestContext(const core::Context& c) { return Text<suggestKey>(c); }
Focus FromFocusContext(const core::Context& c) {
  const Focus* f = c.Find<focusKey>();
  return f == nullptr ? 0 : *f;
}
std::string FromDetailContext(const core::Context& c) { return Text<detailKey>(c); }
std::string FromTraceIDContext(const core::Context& c) { return Text<traceIDKey>(c); }
std::string FromUserIDContext(const core::Context& c) { return Text<userIDKey>(c); }
std::string FromTagContext(const core::Context& c) { return Text<tagKey>(c); }
std::string FromFlowContext(const core::Context& c) { return Text<flowKey>(c); }
// A missing status reads as OK, so callers need no separate test for absence.
core::Status FromStackContext(const core::Context& c) {
  const core::Status* s = c.Find<stackKey>();
  return s == nullptr ? core::Status::Ok() : *s;
}

// The parameters run project, group, table, module, although the table is bound before the group.
// All four are strings, so swapped arguments still compile.
core::Context NewPGTMContext(const core::Context& c, std::string projectId, std::string groupId, std::string tableId,
                             std::string module) {
  core::Context r = NewProjectContext(c, std::move(projectId));
  r = NewTableContext(r, std::move(tableId));
  r = NewGroupContext(r, std::move(groupId));
  return NewModuleContext(r, std::move(module));
}

// The device identifier is stored as table data and so appears as the tableData attribute; a
// project or group already in the context is not touched.
core::Context NewTDMContext(const core::Context& c, std::string tableId, std::string deviceId, std::string module) {
  core::Context r = NewTableContext(c, std::move(tableId));
  r = NewTableDataContext(r, std::move(deviceId));
  return NewModuleContext(r, std::move(module));
}

core::Context NewErrorContext(const core::Context& c, const core::Status& err) {
  if (err.ok()) return c;
  core::Context r = NewDetailContext(c, err.message());
  // Only a LogError binds suggest and focus; other errors leave what the context holds for them.
  // An empty Suggest or a focus of 0 is bound as it is, and WithContext writes no attribute for
  // such a value.
  if (const LogError* le = err.As<LogError>()) {
    r = NewSuggestContext(r, le->Suggest);
    r = NewFocusContext(r, le->focus);
  }
  return r;
}

}  // namespace logger
