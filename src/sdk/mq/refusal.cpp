/*
 * Turns a broker's numeric answer into text for the operator and thins out repeats of it. The two
 * text functions keep no state: known codes get fixed advice, other codes fall through to the text
 * the caller passed in. RefusalLog measures each failure against the last line it let through, so
 * it expects a call of Next per failure and a Reset once the connection is back.
 */
#include "sdk/mq/refusal.h"

#include <fmt/format.h>

namespace mq {

std::string MqttConnectText(int rc, std::string_view library_text, std::string_view address) {
  std::string_view what;
  std::string_view fix;
  switch (rc) {
    case 1:
      what = "unacceptable protocol version";
      fix = "the broker does not accept MQTT 3.1.1, the only version the driver speaks";
      break;
    case 2:
      what = "identifier rejected";
      fix = "the broker does not accept the empty client identifier the driver connects with; allow it there";
      break;
    case 3:
      what = "server unavailable";
      fix = "the broker cannot take connections now; the driver keeps trying";
      break;
    case 4:
      what = "bad user name or password";
      fix = "check mq.mqtt.username and mq.mqtt.password";
      break;
    case 5:
      what = "not authorised";
      fix =
          "the user name or password is wrong, or the user may not connect: check mq.mqtt.username and "
          "mq.mqtt.password, and the broker's access rules";
      break;
    default:
      return fmt::format("MQTT error [{}]: {}", rc, library_text);
  }
  return fmt::format("the MQTT broker {} refused the connection (return code {}, {}): {}", address, rc, what, fix);
}

std::string RabbitLoginText(uint16_t reply_code, std::string_view reply_text, std::string_view detail,
                            std::string_view user, std::string_view vhost) {
  // An empty vhost is shown as '/', the virtual host that the empty setting stands for.
  const std::string shown_vhost = vhost.empty() ? std::string("/") : std::string(vhost);
  switch (reply_code) {
    case 0:
      return fmt::format(
          "the RabbitMQ broker ended the connection during the login ({}): most often a wrong user name or password; "
          "check mq.rabbit.username and mq.rabbit.password",
          detail);
    case 403:
      return fmt::format(
          "the RabbitMQ broker refused the login of user '{}' ({} {}): check mq.rabbit.username and "
          "mq.rabbit.password",
          user, reply_code, reply_text);
    case 530:
      return fmt::format(
          "the RabbitMQ broker refused the virtual host '{}' to user '{}' ({} {}): check mq.rabbit.vHost (empty "
          "means '/') and the user's permissions on that virtual host",
          shown_vhost, user, reply_code, reply_text);
    default:
      return fmt::format("connection closed by the broker: {} {}", reply_code, reply_text);
  }
}

// With the default minute and an unchanged text, a failure at 0 s is logged, those at 20 s and 40
// s are held, and the one at 60 s goes out with "2 more failed attempts", as 60 is no longer below
// 60.
std::optional<std::string> RefusalLog::Next(const std::string& text) {
  const auto now = clock_.Now();
  if (last_ && text == last_text_ && now - *last_ < every_) {
    ++held_;
    return std::nullopt;
  }
  std::string line = text;
  if (held_ > 0) line += fmt::format(" ({} more failed attempts since the last line)", held_);
  // Held failures leave last_ alone; if they moved it, steady retries would stay quiet for good.
  last_ = now;
  last_text_ = text;
  held_ = 0;
  return line;
}

void RefusalLog::Reset() {
  last_.reset();
  last_text_.clear();
  held_ = 0;
}

}  // namespace mq
