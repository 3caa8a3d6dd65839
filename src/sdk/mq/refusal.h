// What a broker's refusal of a connection means, in words that say what to
// fix, and a bound on how often repeated refusals are logged.
//
// Thread-safety: the text functions are pure; a RefusalLog is used by one
// thread (a transport's reconnecting thread).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/clock.h"
#include "core/duration.h"

namespace mq {

// The text of a failed MQTT connect: for the broker's refusals (CONNACK
// return codes 1 to 5) what was refused and which settings to check, else
// the client library's own text of `rc`. `address` is the broker's
// ("tcp://host:port").
std::string MqttConnectText(int rc, std::string_view library_text, std::string_view address);

// The text of a RabbitMQ connection closed by the broker during the login:
// a refused login (403) or virtual host (530) says which settings to check;
// other codes keep the broker's text. `reply_code` 0: the connection ended
// without a close from the broker (`detail`: the library's text).
std::string RabbitLoginText(uint16_t reply_code, std::string_view reply_text, std::string_view detail,
                            std::string_view user, std::string_view vhost);

// Lets the first failure of a series through, then one line a minute (or
// when the failure's text changes) telling how many were held back.
class RefusalLog {
 public:
  explicit RefusalLog(core::Clock& clock, core::Duration every = std::chrono::minutes(1))
      : clock_(clock), every_(every) {}
  // The line to log for this failure, or nullopt to stay quiet.
  std::optional<std::string> Next(const std::string& text);
  // The connection is back: the next failure is logged at once.
  void Reset();

 private:
  core::Clock& clock_;
  core::Duration every_;
  std::optional<core::Clock::Steady::time_point> last_;
  std::string last_text_;
  uint64_t held_ = 0;
};

}  // namespace mq
