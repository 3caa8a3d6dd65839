#include "sdk/mq/mqtt.h"

#include <mqtt/async_client.h>

#include <array>
#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "logger/logger.h"

namespace mq {
namespace {

constexpr auto kConnectTimeout = std::chrono::seconds(20);
constexpr auto kKeepAlive = std::chrono::seconds(60);
constexpr auto kPublishHandOver = std::chrono::seconds(30);
constexpr auto kCloseQuiesce = std::chrono::milliseconds(250);
// Outstanding QoS 0 sends the client library accepts before refusing more.
constexpr int kMaxBuffered = 65535;

core::Status FromPaho(const std::exception& e) { return core::Error(e.what()); }

// The client library signals a token's completion and only then lets go of
// it; releasing the last reference right after a wait returned can destroy
// the token while that signal is still being delivered. Completed tokens are
// therefore parked here and released many operations later.
class TokenPark {
 public:
  void Keep(mqtt::token_ptr tok) {
    std::lock_guard lk(mu_);
    ring_[next_++ % ring_.size()] = std::move(tok);
  }

 private:
  std::mutex mu_;
  size_t next_ = 0;
  std::array<mqtt::token_ptr, 1024> ring_;
};

class MqttTransport final : public MQ {
 public:
  explicit MqttTransport(const MQTTConfig& cfg)
      : client_(cfg.DNS(), "",
                mqtt::create_options_builder()
                    .mqtt_version(MQTTVERSION_3_1_1)
                    .max_buffered_messages(kMaxBuffered)
                    .finalize()) {}

  ~MqttTransport() override { Close(); }

  core::Status Connect(const MQTTConfig& cfg) {
    client_.set_connected_handler([this](const std::string&) { OnConnected(); });
    client_.set_connection_lost_handler([this](const std::string& cause) { OnLost(cause); });
    client_.set_message_callback([this](mqtt::const_message_ptr m) { OnMessage(m); });
    auto opts = mqtt::connect_options_builder()
                    .mqtt_version(MQTTVERSION_3_1_1)
                    .clean_session(true)
                    .automatic_reconnect(std::chrono::seconds(1), std::chrono::minutes(10))
                    .user_name(cfg.Username)
                    .password(cfg.Password)
                    .connect_timeout(kConnectTimeout)
                    .keep_alive_interval(kKeepAlive)
                    .finalize();
    try {
      auto tok = client_.connect(opts);
      park_.Keep(tok);
      tok->wait();
    } catch (const std::exception& e) {
      return FromPaho(e);
    }
    return core::Status::Ok();
  }

  void Close() {
    std::call_once(closed_, [this] {
      try {
        auto tok = client_.disconnect(kCloseQuiesce);
        tok->wait_for(kCloseQuiesce + std::chrono::seconds(1));
        park_.Keep(std::move(tok));
      } catch (const std::exception&) {
        // Not connected any more: nothing to release.
      }
      client_.set_connected_handler(nullptr);
      client_.set_connection_lost_handler(nullptr);
      client_.set_message_callback(nullptr);
    });
  }

  void Callback(std::shared_ptr<mq::Callback> cb) override {
    std::unique_lock lk(lock_);
    callbacks_.push_back(std::move(cb));
  }

  core::Status Publish(const core::Context&, const std::vector<std::string>& parts,
                       std::string_view payload) override {
    try {
      mqtt::token_ptr tok =
          client_.publish(JoinTopic(parts, "/"), payload.data(), payload.size(), 0, false);
      const bool done = tok->wait_for(kPublishHandOver);
      park_.Keep(std::move(tok));
      if (!done) return core::Error("publish was broken by timeout");
    } catch (const std::exception& e) {
      return FromPaho(e);
    }
    return core::Status::Ok();
  }

  core::Status Consume(const core::Context&, const std::vector<std::string>& parts, int n,
                       Handler handler) override {
    std::string filter = JoinTopic(parts, "/");
    {
      std::lock_guard lk(subs_mu_);
      subs_.push_back({filter, n, std::make_shared<Handler>(std::move(handler))});
    }
    try {
      auto tok = client_.subscribe(filter, 0);
      tok->wait();
      park_.Keep(std::move(tok));
    } catch (const std::exception& e) {
      RemoveSub(filter);
      return FromPaho(e);
    }
    return core::Status::Ok();
  }

  core::Status UnSubscription(const core::Context&, const std::vector<std::string>& parts) override {
    const std::string filter = JoinTopic(parts, "/");
    try {
      auto tok = client_.unsubscribe(filter);
      tok->wait();
      park_.Keep(std::move(tok));
    } catch (const std::exception& e) {
      return FromPaho(e);
    }
    RemoveSub(filter);
    return core::Status::Ok();
  }

 private:
  struct Sub {
    std::string filter;
    int n;
    std::shared_ptr<Handler> handler;
  };

  void RemoveSub(const std::string& filter) {
    std::lock_guard lk(subs_mu_);
    std::erase_if(subs_, [&](const Sub& s) { return s.filter == filter; });
  }

  void OnConnected() {
    logger::Infof("MQTT 已连接");
    std::unique_lock lk(lock_);
    for (const auto& cb : callbacks_) {
      if (auto st = cb->Connect(*this); !st.ok()) {
        logger::Default().Errorf("connect callback err, {}", st.message());
        logger::Default().Exit(1);
      }
    }
  }

  void OnLost(const std::string& cause) {
    logger::Errorf("MQTT Lost错误: {}", cause.empty() ? std::string("connection lost") : cause);
    std::unique_lock lk(lock_);
    for (const auto& cb : callbacks_) {
      if (auto st = cb->Lost(*this); !st.ok()) {
        logger::Default().Errorf("lost callback err, {}", st.message());
        logger::Default().Exit(1);
      }
    }
  }

  void OnMessage(const mqtt::const_message_ptr& m) {
    if (!m) return;
    const std::string& topic = m->get_topic();
    std::vector<Sub> matched;
    {
      std::lock_guard lk(subs_mu_);
      for (const Sub& s : subs_) {
        if (TopicMatches(s.filter, topic)) matched.push_back(s);
      }
    }
    const std::string& payload = m->get_payload_str();
    for (const Sub& s : matched) {
      try {
        (*s.handler)(topic, SplitTopic(topic, "/", s.n), payload);
      } catch (const std::exception& e) {
        logger::Errorf("MQTT 消息处理错误: {}", e.what());
      }
    }
  }

  std::shared_mutex lock_;  // guards callbacks_
  std::vector<std::shared_ptr<mq::Callback>> callbacks_;
  std::mutex subs_mu_;
  std::vector<Sub> subs_;
  std::once_flag closed_;
  TokenPark park_;
  // Last: destroyed first, so no library thread calls into the members above.
  mqtt::async_client client_;
};

}  // namespace

bool TopicMatches(std::string_view filter, std::string_view topic) {
  const auto f = SplitTopic(filter, "/", -1);
  const auto t = SplitTopic(topic, "/", -1);
  // Topics beginning with '$' are not matched by a leading wildcard.
  if (!topic.empty() && topic.front() == '$' && !f.empty() && (f[0] == "+" || f[0] == "#")) {
    return false;
  }
  size_t i = 0;
  for (; i < f.size(); ++i) {
    if (f[i] == "#") return true;
    if (i >= t.size()) return false;
    if (f[i] != "+" && f[i] != t[i]) return false;
  }
  return i == t.size();
}

core::Result<Connection> NewMQTTClient(const MQTTConfig& cfg) {
  std::shared_ptr<MqttTransport> t;
  try {
    t = std::make_shared<MqttTransport>(cfg);
  } catch (const std::exception& e) {
    return FromPaho(e);
  }
  if (auto st = t->Connect(cfg); !st.ok()) return st;
  Connection c;
  c.mq = t;
  c.close = [t] { t->Close(); };
  return c;
}

}  // namespace mq
