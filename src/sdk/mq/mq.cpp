/*
 * Builds broker addresses, joins and splits topics, and marks failures as an unreachable broker by
 * wrapping them in a type that is looked up later.
 */
#include "sdk/mq/mq.h"

#include <fmt/format.h>

namespace mq {

std::string MQTTConfig::DNS() const { return fmt::format("{}://{}:{}", Tls.Enable ? "ssl" : "tcp", Host, Port); }

core::Status Unavailable(core::Status cause) {
  // Success must stay success, and a failure already marked is not wrapped twice.
  if (cause.ok() || IsUnavailable(cause)) return cause;
  return core::Status(std::make_shared<UnavailableError>(std::move(cause)));
}

bool IsUnavailable(const core::Status& st) { return st.As<UnavailableError>() != nullptr; }

std::string JoinTopic(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

std::vector<std::string> SplitTopic(std::string_view topic, std::string_view sep, int n) {
  std::vector<std::string> out;
  if (n == 0) return out;
  // Stops one part short of n, leaving the rest unsplit: "a/b/c" with n = 2 gives "a" and "b/c".
  while (n < 0 || static_cast<int>(out.size()) < n - 1) {
    const size_t at = topic.find(sep);
    if (at == std::string_view::npos) break;
    out.emplace_back(topic.substr(0, at));
    topic.remove_prefix(at + sep.size());
  }
  // Runs even when nothing is left, so "a/" ends with an empty part.
  out.emplace_back(topic);
  return out;
}

}  // namespace mq
