/*
 * Writes the JSON bodies for raising and for recovering warnings. Both encoders append to a local
 * string and share the list and time helpers. A tag bound or value without a JSON form makes
 * AppendWarnTags return false, which becomes the Unsupported error, and the half-written text is
 * dropped. The time stated is the argument t; the records' own Time is not read here, so the
 * caller settles it first.
 */
#include "sdk/entity/warn.h"

#include <ctime>

#include "json/encode.h"

namespace entity {
namespace {

// Lists are never absent in these bodies' sources; an empty one is written as null,
// as an unset list would be.
bool AppendWarnTags(std::string& out, const std::vector<WarnTag>& tags) {
  if (tags.empty()) {
    out += "null";
    return true;
  }
  out.push_back('[');
  for (size_t i = 0; i < tags.size(); ++i) {
    if (i > 0) out.push_back(',');
    out.push_back('{');
    // The members come without braces or a trailing comma, so the value joins them in the same
    // object after a leading comma.
    if (!AppendTagMembers(out, tags[i].Tag)) return false;
    out += ",\"value\":";
    if (!AppendJson(out, tags[i].Value)) return false;
    out.push_back('}');
  }
  out.push_back(']');
  return true;
}

void AppendTexts(std::string& out, const std::vector<std::string>& v) {
  if (v.empty()) {
    out += "null";
    return;
  }
  out.push_back('[');
  for (size_t i = 0; i < v.size(); ++i) {
    if (i > 0) out.push_back(',');
    json::AppendString(out, v[i]);
  }
  out.push_back(']');
}

core::Status Unsupported() { return core::Error("NaN and infinities have no JSON number form"); }

}  // namespace

std::string FormatTime(TimePoint t) {
  const time_t secs = std::chrono::system_clock::to_time_t(t);
  struct tm tm {};
  ::localtime_r(&secs, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  // tm_gmtoff counts seconds east of UTC: 19800 gives 330 minutes and "+05:30", -12600 gives -210
  // and "-03:30".
  const long off = tm.tm_gmtoff / 60;
  if (off == 0) return out + "Z";
  // The sign is taken off first, since / and % on a negative number would put a minus into the
  // digits.
  const long a = off < 0 ? -off : off;
  char zone[16];
  std::snprintf(zone, sizeof zone, "%c%02ld:%02ld", off < 0 ? '-' : '+', (a / 60) % 100, a % 60);
  return out + zone;
}

core::Result<std::string> EncodeWarnSend(const Warn& w, const std::string& table, TimePoint t) {
  std::string out = "{\"id\":";
  json::AppendString(out, w.ID);
  out += ",\"table\":{\"id\":";
  json::AppendString(out, table);
  out += "},\"tableData\":{\"table\":\"\",\"id\":";
  json::AppendString(out, w.TableDataId);
  out += ",\"data\":null},\"level\":";
  json::AppendString(out, w.Level);
  out += ",\"ruleid\":";
  json::AppendString(out, w.Ruleid);
  out += ",\"fields\":";
  // Fails the whole warning; no tag is skipped or written as null in its place.
  if (!AppendWarnTags(out, w.Fields)) return Unsupported();
  out += ",\"type\":";
  AppendTexts(out, w.WarningType);
  out += ",\"processed\":";
  json::AppendString(out, w.Processed);
  out += ",\"time\":";
  json::AppendString(out, FormatTime(t));
  out += ",\"alert\":";
  out += w.Alert ? "true" : "false";
  out += ",\"status\":";
  json::AppendString(out, w.Status);
  out += ",\"handle\":";
  out += w.Handle ? "true" : "false";
  out += ",\"desc\":";
  json::AppendString(out, w.Desc);
  out.push_back('}');
  return out;
}

core::Result<std::string> EncodeWarnRecoverySend(const WarnRecovery& r, TimePoint t) {
  std::string out = "{\"id\":";
  AppendTexts(out, r.ID);
  out += ",\"data\":{\"recoveryTime\":";
  json::AppendString(out, FormatTime(t));
  out += ",\"recoveryFields\":";
  if (!AppendWarnTags(out, r.Data.Fields)) return Unsupported();
  out += "}}";
  return out;
}

}  // namespace entity
