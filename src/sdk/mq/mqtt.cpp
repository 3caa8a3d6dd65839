#include "sdk/mq/mqtt.h"

#include <mqtt/async_client.h>

#include <array>
#include <chrono>
#include <deque>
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
// Sends handed to the client whose completion a publisher does not wait for;
// beyond this many, a publisher waits for the oldest one.
constexpr size_t kPublishWindow = 1024;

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
      {  // sends still in flight go out before the disconnect
        std::lock_guard lk(window_mu_);
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        for (mqtt::token_ptr& t : window_) {
          try {
            t->wait_until(until);
          } catch (const std::exception&) {
            // a failed write: nothing left to do with it
          }
          park_.Keep(std::move(t));
        }
        window_.clear();
      }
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
    // A refused hand-over (not connected, closed) is returned at once; the
    // socket write itself happens on the client's thread and is not waited
    // for unless the window of outstanding sends is full, so one publisher
    // keeps many QoS 0 messages in flight without a thread hand-over per
    // message. Order is kept: the client writes in hand-over order.
    try {
      mqtt::token_ptr tok =
          client_.publish(JoinTopic(parts, "/"), payload.data(), payload.size(), 0, false);
      std::lock_guard lk(window_mu_);
      window_.push_back(std::move(tok));
      return RetireCompleted();
    } catch (const std::exception& e) {
      return FromPaho(e);
    }
    return core::Status::Ok();
  }

  // Releases the completed sends at the front of the window (waiting for the
  // oldest while the window is over-full) and logs failed socket writes.
  // Called with window_mu_ held.
  core::Status RetireCompleted() {
    while (!window_.empty()) {
      const bool full = window_.size() > kPublishWindow;
      bool done = false;
      try {
        done = window_.front()->wait_for(full ? kPublishHandOver : std::chrono::seconds(0));
      } catch (const std::exception& e) {
        done = true;
        logger::Default().Errorf("MQTT 发送消息失败, {}", e.what());
      }
      if (!done && !full) return core::Status::Ok();
      park_.Keep(std::move(window_.front()));
      window_.pop_front();
      if (!done) return core::Error("publish was broken by timeout");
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
  std::mutex window_mu_;
  std::deque<mqtt::token_ptr> window_;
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
