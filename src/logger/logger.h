// The process's structured logger.
//
// Records are one line each: "time", "level" and "msg" first, then the bound
// attributes in the order they were bound, as a JSON object or as key=value
// text. Levels are numbered 0..5 (panic, fatal, error, warn, info, debug);
// 0..2 all write at error severity, 6 and above count as info.
//
// Context fields (module, group, table, device, ...) travel in a
// `core::Context`; `WithContext` turns them into attributes in a fixed order.
//
// Thread-safety: every operation may be called from any thread. A Logger is an
// immutable value (deriving returns a new one); the level variable is shared
// by a logger and everything derived from it and is updated atomically; the
// default logger is replaced atomically. Writing never throws and never
// blocks on a broken output (see sink.h).
#pragma once

#include <fmt/format.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <iterator>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "core/context.h"
#include "core/status.h"
#include "logger/sink.h"

namespace logger {

using LogLevel = uint32_t;
inline constexpr LogLevel PanicLevel = 0;
inline constexpr LogLevel FatalLevel = 1;
inline constexpr LogLevel ErrorLevel = 2;
inline constexpr LogLevel WarnLevel = 3;
inline constexpr LogLevel InfoLevel = 4;
inline constexpr LogLevel DebugLevel = 5;

// Severities of the structured records, ordered debug < info < warn < error.
enum class Severity : int { kDebug = -4, kInfo = 0, kWarn = 4, kError = 8 };
Severity SeverityOf(LogLevel level);

struct Syslog {
  std::string ServiceName;
  std::string ProjectId;
};

struct Config {
  LogLevel Level = InfoLevel;
  std::string Format = "json";
  std::string Output = "stdout";
  std::string OutputFile;
  int64_t MaxAge = 0;        // days; 0 = no age limit
  int64_t RotationTime = 0;  // read but unused: rotation is by size only
  int64_t RotationSize = 0;  // megabytes; 0 = 100
  uint64_t RotationCount = 0;
  logger::Syslog Syslog;
};

// A threshold shared by a logger and the loggers derived from it.
class LevelVar {
 public:
  explicit LevelVar(Severity s = Severity::kInfo) : v_(static_cast<int>(s)) {}
  void Set(Severity s) { v_.store(static_cast<int>(s), std::memory_order_relaxed); }
  Severity Get() const { return static_cast<Severity>(v_.load(std::memory_order_relaxed)); }

 private:
  std::atomic<int> v_;
};

// An attribute value: text, integer, float or boolean.
class AttrValue {
 public:
  using Storage = std::variant<std::string, int64_t, uint64_t, double, bool>;
  AttrValue(std::string s) : v_(std::move(s)) {}         // NOLINT
  AttrValue(std::string_view s) : v_(std::string(s)) {}  // NOLINT
  AttrValue(const char* s) : v_(std::string(s)) {}       // NOLINT
  AttrValue(bool b) : v_(b) {}                           // NOLINT
  AttrValue(double d) : v_(d) {}                         // NOLINT
  AttrValue(const core::Status& s) : v_(s.message()) {}  // NOLINT
  template <class T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>, int> = 0>
  AttrValue(T n) {  // NOLINT
    if constexpr (std::is_signed_v<T>) {
      v_ = static_cast<int64_t>(n);
    } else {
      v_ = static_cast<uint64_t>(n);
    }
  }
  const Storage& get() const { return v_; }

 private:
  Storage v_;
};

// Output and record form shared by a logger and everything derived from it.
struct Handler {
  std::shared_ptr<Sink> sink;
  bool json = true;
  std::shared_ptr<LevelVar> level;
};

// An error of the logger's own kind, carrying a hint for the reader.
using Focus = int64_t;
inline constexpr Focus FocusNotice = 1;
class LogError final : public core::ErrorImpl {
 public:
  LogError(std::string suggest, Focus focus, core::Status err)
      : Suggest(std::move(suggest)), focus(focus), ERR(std::move(err)) {}
  std::string Text() const override { return ERR.ok() ? Suggest : ERR.message(); }
  const core::Status* Cause() const override { return &ERR; }
  std::string Suggest;
  Focus focus;
  core::Status ERR;
};

class Logger {
 public:
  Logger(std::shared_ptr<const Handler> h, logger::Syslog syslog);

  void SetLevel(LogLevel level) const { h_->level->Set(SeverityOf(level)); }
  bool IsLevelEnabled(LogLevel level) const { return Enabled(SeverityOf(level)); }
  bool Enabled(Severity s) const { return static_cast<int>(s) >= static_cast<int>(h_->level->Get()); }

  template <class... A>
  void Debugf(fmt::format_string<A...> f, A&&... a) const noexcept {
    Logf(Severity::kDebug, f, std::forward<A>(a)...);
  }
  template <class... A>
  void Infof(fmt::format_string<A...> f, A&&... a) const noexcept {
    Logf(Severity::kInfo, f, std::forward<A>(a)...);
  }
  template <class... A>
  void Printf(fmt::format_string<A...> f, A&&... a) const noexcept {
    Logf(Severity::kInfo, f, std::forward<A>(a)...);
  }
  template <class... A>
  void Warnf(fmt::format_string<A...> f, A&&... a) const noexcept {
    Logf(Severity::kWarn, f, std::forward<A>(a)...);
  }
  template <class... A>
  void Errorf(fmt::format_string<A...> f, A&&... a) const noexcept {
    Logf(Severity::kError, f, std::forward<A>(a)...);
  }
  // Writes at error severity, then ends the process with status 1.
  template <class... A>
  [[noreturn]] void Fatalf(fmt::format_string<A...> f, A&&... a) const noexcept {
    Logf(Severity::kError, f, std::forward<A>(a)...);
    Exit(1);
  }

  template <class... A>
  void Debugln(const A&... a) const noexcept {
    Logln(Severity::kDebug, a...);
  }
  template <class... A>
  void Infoln(const A&... a) const noexcept {
    Logln(Severity::kInfo, a...);
  }
  template <class... A>
  void Println(const A&... a) const noexcept {
    Logln(Severity::kInfo, a...);
  }
  template <class... A>
  void Warnln(const A&... a) const noexcept {
    Logln(Severity::kWarn, a...);
  }
  template <class... A>
  void Errorln(const A&... a) const noexcept {
    Logln(Severity::kError, a...);
  }
  template <class... A>
  [[noreturn]] void Fatalln(const A&... a) const noexcept {
    Logln(Severity::kError, a...);
    Exit(1);
  }

  template <class... A>
  void DebugContext(const core::Context& ctx, fmt::format_string<A...> f, A&&... a) const noexcept {
    if (Enabled(Severity::kDebug)) WithContext(ctx).Debugf(f, std::forward<A>(a)...);
  }
  template <class... A>
  void InfoContext(const core::Context& ctx, fmt::format_string<A...> f, A&&... a) const noexcept {
    if (Enabled(Severity::kInfo)) WithContext(ctx).Infof(f, std::forward<A>(a)...);
  }
  template <class... A>
  void WarnContext(const core::Context& ctx, fmt::format_string<A...> f, A&&... a) const noexcept {
    if (Enabled(Severity::kWarn)) WithContext(ctx).Warnf(f, std::forward<A>(a)...);
  }
  template <class... A>
  void ErrorContext(const core::Context& ctx, fmt::format_string<A...> f, A&&... a) const noexcept {
    if (Enabled(Severity::kError)) WithContext(ctx).Errorf(f, std::forward<A>(a)...);
  }

  // Binds the attributes that the token's context fields give.
  Logger WithContext(const core::Context& ctx) const noexcept;
  // Binds one attribute; chain calls for several.
  Logger WithField(std::string_view key, const AttrValue& value) const noexcept;

  const logger::Syslog& syslog() const { return syslog_; }
  const std::shared_ptr<const Handler>& handler() const { return h_; }

  // Writes one record with an already formatted message.
  void Write(Severity s, std::string_view msg) const noexcept;
  // Hands queued records to the output (bounded wait).
  void Flush() const noexcept;
  // Flushes, then ends the process at once with `code` (no destructors run).
  [[noreturn]] void Exit(int code) const noexcept;

 private:
  template <class... A>
  void Logf(Severity s, fmt::format_string<A...> f, A&&... a) const noexcept {
    if (!Enabled(s)) return;
    try {
      // A message longer than the sink can ever take is not built at all
      // (e.g. a whole large configuration): it would only be dropped. The
      // texts among the arguments tell most such messages before any work.
      const size_t limit = MessageLimit();
      if ((TextSize(a) + ... + size_t{0}) > limit) {
        DropOversize();
        return;
      }
      fmt::memory_buffer msg;
      const auto r = fmt::format_to_n(std::back_inserter(msg), limit, f, std::forward<A>(a)...);
      if (r.size > limit) {
        DropOversize();
        return;
      }
      Write(s, std::string_view(msg.data(), msg.size()));
    } catch (...) {
    }
  }
  template <class... A>
  void Logln(Severity s, const A&... a) const noexcept {
    if (!Enabled(s)) return;
    try {
      std::string msg;
      bool first = true;
      ((msg += (first ? "" : " "), msg += fmt::format("{}", a), first = false), ...);
      Write(s, msg);
    } catch (...) {
    }
  }

  // What an argument adds to a message at least: a text's length, nothing
  // for other kinds.
  template <class T>
  static size_t TextSize(const T& a) noexcept {
    if constexpr (std::is_convertible_v<const T&, std::string_view>) {
      return std::string_view(a).size();
    } else {
      return 0;
    }
  }
  size_t MessageLimit() const noexcept;
  void DropOversize() const noexcept;

  std::shared_ptr<const Handler> h_;
  std::string attrs_;  // bound attributes, already encoded for the record form
  logger::Syslog syslog_;
};

// ---- the default logger ----

// Builds the output and record form from `cfg` and installs the result as the
// default logger.
void InitLogger(const Config& cfg);
// Installs `l` as the default logger (tests and tools). The old one is
// flushed; a thread that used it keeps a reference until it next calls one
// of the functions below (each thread reads the default through a copy of its
// own, renewed after a change, so that reading it costs no shared write).
void SetDefault(Logger l);
Logger Default();
void SetLevel(LogLevel level);
bool IsLevelEnabled(LogLevel level);
Logger WithContext(const core::Context& ctx);
void Flush();

template <class... A>
void Debugf(fmt::format_string<A...> f, A&&... a) noexcept {
  if (IsLevelEnabled(DebugLevel)) Default().Debugf(f, std::forward<A>(a)...);
}
template <class... A>
void Infof(fmt::format_string<A...> f, A&&... a) noexcept {
  if (IsLevelEnabled(InfoLevel)) Default().Infof(f, std::forward<A>(a)...);
}
template <class... A>
void Warnf(fmt::format_string<A...> f, A&&... a) noexcept {
  if (IsLevelEnabled(WarnLevel)) Default().Warnf(f, std::forward<A>(a)...);
}
template <class... A>
void Errorf(fmt::format_string<A...> f, A&&... a) noexcept {
  if (IsLevelEnabled(ErrorLevel)) Default().Errorf(f, std::forward<A>(a)...);
}
template <class... A>
[[noreturn]] void Fatalf(fmt::format_string<A...> f, A&&... a) noexcept {
  Default().Fatalf(f, std::forward<A>(a)...);
}
template <class... A>
void Errorln(const A&... a) noexcept {
  Default().Errorln(a...);
}
template <class... A>
void InfoContext(const core::Context& ctx, fmt::format_string<A...> f, A&&... a) noexcept {
  Default().InfoContext(ctx, f, std::forward<A>(a)...);
}
template <class... A>
void WarnContext(const core::Context& ctx, fmt::format_string<A...> f, A&&... a) noexcept {
  Default().WarnContext(ctx, f, std::forward<A>(a)...);
}

// ---- context fields ----

// A tracing span carried by a token (identifiers all zero = none).
struct SpanContext {
  std::array<uint8_t, 16> trace_id{};
  std::array<uint8_t, 8> span_id{};
};

core::Context NewProjectContext(const core::Context& ctx, std::string projectId);
core::Context NewGroupContext(const core::Context& ctx, std::string group);
core::Context NewTableContext(const core::Context& ctx, std::string table);
core::Context NewTableDataContext(const core::Context& ctx, std::string device);
core::Context NewModuleContext(const core::Context& ctx, std::string module);
core::Context NewSuggestContext(const core::Context& ctx, std::string suggest);
core::Context NewFocusContext(const core::Context& ctx, Focus f);
core::Context NewDetailContext(const core::Context& ctx, std::string detail);
core::Context NewTraceIDContext(const core::Context& ctx, std::string id);
core::Context NewUserIDContext(const core::Context& ctx, std::string id);
core::Context NewTagContext(const core::Context& ctx, std::string tag);
core::Context NewFlowContext(const core::Context& ctx, std::string flow);
core::Context NewStackContext(const core::Context& ctx, core::Status err);
core::Context NewServiceContext(const core::Context& ctx, std::string service);
core::Context NewSpanContext(const core::Context& ctx, SpanContext span);

std::string FromProjectContext(const core::Context& ctx);  // falls back to Syslog.ProjectId
std::string FromServiceContext(const core::Context& ctx);  // falls back to Syslog.ServiceName
std::string FromGroupContext(const core::Context& ctx);
std::string FromTableContext(const core::Context& ctx);
std::string FromTableDataContext(const core::Context& ctx);
std::string FromModuleContext(const core::Context& ctx);
std::string FromSuggestContext(const core::Context& ctx);
Focus FromFocusContext(const core::Context& ctx);
std::string FromDetailContext(const core::Context& ctx);
std::string FromTraceIDContext(const core::Context& ctx);
std::string FromUserIDContext(const core::Context& ctx);
std::string FromTagContext(const core::Context& ctx);
std::string FromFlowContext(const core::Context& ctx);
core::Status FromStackContext(const core::Context& ctx);

// Project, table, group and module, in that order.
core::Context NewPGTMContext(const core::Context& ctx, std::string projectId, std::string groupId, std::string tableId,
                             std::string module);
// Table, table data (the device) and module.
core::Context NewTDMContext(const core::Context& ctx, std::string tableId, std::string deviceId, std::string module);
// Detail = the error's text; for a LogError also its suggest and focus.
// An OK status returns the token unchanged.
core::Context NewErrorContext(const core::Context& ctx, const core::Status& err);

}  // namespace logger
