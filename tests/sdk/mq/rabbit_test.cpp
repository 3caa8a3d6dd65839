// The RabbitMQ transport against the node started by the test fixture (user
// admin, vhost "/", a password with characters that an address would misread).
#include "sdk/mq/rabbit.h"
#include "sdk/mq/factory.h"

#include <amqp.h>
#include <amqp_tcp_socket.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <random>

#include "core/clock.h"
#include "logger/memory_sink.h"
#include "sdk/mq/buffered.h"
#include "support/process.h"
#include "support/relay.h"
#include "support/wait.h"

namespace mq {
namespace {

using namespace std::chrono_literals;

RabbitMQConfig TestBroker() {
  RabbitMQConfig c;
  c.Host = "127.0.0.1";
  c.Port = testsupport::RabbitPort();
  c.Username = "admin";
  c.Password = testsupport::RabbitPassword();
  return c;
}

// A name no other test (or earlier run) uses.
std::string Unique(const std::string& prefix) {
  static std::atomic<int> n{0};
  return prefix + "." + std::to_string(::getpid()) + "." + std::to_string(n++) + "." +
         std::to_string(std::random_device{}());
}

struct Delivery {
  std::string topic;
  std::vector<std::string> parts;
  std::string body;
};

// Collects deliveries for the test thread.
struct Inbox {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Delivery> got;

  Handler handler() {
    return [this](const std::string& topic, const std::vector<std::string>& parts, std::string_view p) {
      std::lock_guard lk(mu);
      got.push_back({topic, parts, std::string(p)});
      cv.notify_all();
    };
  }
  bool WaitFor(size_t n, std::chrono::seconds limit = 20s) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, limit, [&] { return got.size() >= n; });
  }
  size_t Size() {
    std::lock_guard lk(mu);
    return got.size();
  }
};

core::Context Token(const std::string& exchange, const std::string& queue = "") {
  auto ctx = WithExchange(core::Context(), exchange);
  return queue.empty() ? ctx : WithQueue(ctx, queue);
}

TEST(RabbitAddressTest, PartsAreEncodedSoThatAnAddressParserGetsThemBack) {
  const struct {
    std::string user, password, vhost;
    std::string want_vhost;
  } cases[] = {
      {"admin", "p@ss:w/rd#?x", "", "/"},
      {"a b", "%41", "/", "/"},
      {"user:1", "", "prod", "prod"},
      {"u", "pw", "a/b?c", "a/b?c"},
  };
  for (const auto& c : cases) {
    RabbitMQConfig cfg;
    cfg.Host = "broker.local";
    cfg.Port = 5673;
    cfg.Username = c.user;
    cfg.Password = c.password;
    cfg.VHost = c.vhost;
    std::string uri = cfg.DNS();
    amqp_connection_info info;
    ASSERT_EQ(amqp_parse_url(uri.data(), &info), AMQP_STATUS_OK) << cfg.DNS();
    EXPECT_EQ(std::string(info.user), c.user) << cfg.DNS();
    EXPECT_EQ(std::string(info.password), c.password) << cfg.DNS();
    EXPECT_EQ(std::string(info.host), "broker.local");
    EXPECT_EQ(info.port, 5673);
    EXPECT_EQ(std::string(info.vhost), c.want_vhost) << cfg.DNS();
  }
  RabbitMQConfig cfg;
  cfg.Host = "h";
  cfg.Username = "u";
  cfg.Password = "p";
  EXPECT_EQ(cfg.DNS(), "amqp://u:p@h:5672");  // no path: the default vhost
}

TEST(RabbitTest, SelectedByTypeInAnyCase) {
  for (const char* type : {"rabbit", "RABBIT", "Rabbit"}) {
    Config cfg;
    cfg.Type = type;
    cfg.Rabbit = TestBroker();
    auto c = NewMQ(cfg);
    ASSERT_TRUE(c.ok()) << type << ": " << c.status().message();
    c->close();
  }
}

TEST(RabbitTest, RefusedConnectionsGiveTheCreationText) {
  const struct {
    const char* name;
    RabbitMQConfig cfg;
    std::string cause;  // part of the broker's or the client's text
    std::string fix;    // what the text tells the reader to check
  } cases[] = {
      {"wrong password",
       [] {
         auto c = TestBroker();
         c.Password = "wrong";
         return c;
       }(),
       "ACCESS_REFUSED", "refused the login of user 'admin' (403 ACCESS_REFUSED"},
      {"unknown user",
       [] {
         auto c = TestBroker();
         c.Username = "nobody";
         return c;
       }(),
       "ACCESS_REFUSED", "refused the login of user 'nobody' (403 ACCESS_REFUSED"},
      {"missing vhost",
       [] {
         auto c = TestBroker();
         c.VHost = "no-such-vhost";
         return c;
       }(),
       "no-such-vhost", "refused the virtual host 'no-such-vhost' to user 'admin' (530 "},
      {"nobody listening",
       [] {
         auto c = TestBroker();
         c.Port = testsupport::FreeTcpPort();
         return c;
       }(),
       "", ""},
  };
  for (const auto& c : cases) {
    auto r = NewRabbitClient(c.cfg);
    ASSERT_FALSE(r.ok()) << c.name;
    const std::string text = r.status().message();
    EXPECT_EQ(text.rfind("创建AMQP客户端错误: ", 0), 0u) << c.name << ": " << text;
    EXPECT_GT(text.size(), std::string("创建AMQP客户端错误: ").size()) << c.name;
    EXPECT_NE(text.find(c.cause), std::string::npos) << c.name << ": " << text;
    EXPECT_NE(text.find(c.fix), std::string::npos) << c.name << ": " << text;
    if (!c.fix.empty()) {
      EXPECT_NE(
          text.find(c.fix.find("virtual") != std::string::npos ? "check mq.rabbit.vHost"
                                                               : "check mq.rabbit.username and mq.rabbit.password"),
          std::string::npos)
          << c.name << ": " << text;
    }
  }
}

TEST(RabbitTest, MissingTokenValuesGiveTheirTexts) {
  auto cfg = TestBroker();
  cfg.Exchange = "";  // nothing to fall back on
  auto c = NewRabbitClient(cfg);
  ASSERT_TRUE(c.ok()) << c.status().message();
  const auto bg = core::Context();
  EXPECT_EQ(c->mq->Publish(bg, {"data", "p1"}, "x").message(), "context exchange not found");
  Inbox inbox;
  EXPECT_EQ(c->mq->Consume(WithExchange(bg, "amq.topic"), {"a"}, -1, inbox.handler()).message(),
            "context queue not found");
  EXPECT_EQ(c->mq->Consume(WithQueue(bg, "q"), {"a"}, -1, inbox.handler()).message(), "context exchange not found");
  c->close();
}

TEST(RabbitTest, RoundTripKeepsOrderAndSplitsTheRoutingKey) {
  auto c = NewRabbitClient(TestBroker());
  ASSERT_TRUE(c.ok()) << c.status().message();
  const std::string exchange = Unique("udp.test");
  Inbox whole, split;
  ASSERT_TRUE(c->mq->Consume(Token(exchange, Unique("q")), {"data", "p1", "*", "*"}, 2, split.handler()).ok());
  ASSERT_TRUE(c->mq->Consume(Token(exchange, Unique("q")), {"data", "#"}, -1, whole.handler()).ok());

  constexpr int kMessages = 3000;  // far more than a connection's channels: publishing reuses one
  for (int i = 0; i < kMessages; ++i) {
    const std::vector<std::string> parts = {"data", "p1", "t1", "d" + std::to_string(i % 3)};
    ASSERT_TRUE(c->mq->Publish(Token(exchange), parts, std::to_string(i)).ok()) << i;
  }
  ASSERT_TRUE(whole.WaitFor(kMessages)) << whole.Size();
  ASSERT_TRUE(split.WaitFor(kMessages)) << split.Size();
  for (int i = 0; i < kMessages; ++i) {
    const std::string device = "d" + std::to_string(i % 3);
    ASSERT_EQ(whole.got[i].body, std::to_string(i));
    ASSERT_EQ(whole.got[i].topic, "data.p1.t1." + device);
    ASSERT_EQ(whole.got[i].parts, (std::vector<std::string>{"data", "p1", "t1", device}));
    ASSERT_EQ(split.got[i].body, std::to_string(i));
    ASSERT_EQ(split.got[i].parts, (std::vector<std::string>{"data", "p1.t1." + device}));
  }
  c->close();
}

TEST(RabbitTest, ProgramMessagesGoToTheConfiguredExchangeUnlessTheTokenNamesOne) {
  auto cfg = TestBroker();
  cfg.Exchange = Unique("udp.own");  // declared by the transport when it connects
  auto c = NewRabbitClient(cfg);
  ASSERT_TRUE(c.ok()) << c.status().message();
  const std::string other = Unique("udp.other");
  Inbox own, elsewhere;
  ASSERT_TRUE(c->mq->Consume(Token(cfg.Exchange, Unique("q")), {"#"}, -1, own.handler()).ok());
  ASSERT_TRUE(c->mq->Consume(Token(other, Unique("q")), {"logs", "#"}, -1, elsewhere.handler()).ok());

  const auto bg = core::Context();
  ASSERT_TRUE(c->mq->Publish(bg, {"data", "p1", "t1", "d1"}, "point").ok());
  ASSERT_TRUE(c->mq->Publish(Token(other), {"logs", "p1", "info", "t1", "d1"}, "line").ok());
  ASSERT_TRUE(c->mq->Publish(bg, {"warningStorage", "p1", "t1", "d1"}, "warn").ok());
  ASSERT_TRUE(own.WaitFor(2));
  ASSERT_TRUE(elsewhere.WaitFor(1));
  EXPECT_EQ(own.got[0].topic, "data.p1.t1.d1");
  EXPECT_EQ(own.got[0].body, "point");
  EXPECT_EQ(own.got[1].topic, "warningStorage.p1.t1.d1");
  EXPECT_EQ(elsewhere.got[0].topic, "logs.p1.info.t1.d1");
  EXPECT_EQ(elsewhere.got[0].body, "line");
  c->close();
}

TEST(RabbitTest, SubscriptionsEndAndTheirChannelsAreReused) {
  auto c = NewRabbitClient(TestBroker());
  ASSERT_TRUE(c.ok()) << c.status().message();
  const std::string exchange = Unique("udp.test");
  const std::string queue = Unique("q");
  Inbox inbox;
  // More rounds than a connection may hold channels (the test node allows
  // 32): each subscription's channel must be given back.
  for (int i = 0; i < 40; ++i) {
    ASSERT_TRUE(c->mq->Consume(Token(exchange, queue), {"cmd", "x"}, -1, inbox.handler()).ok()) << i;
    ASSERT_TRUE(c->mq->UnSubscription(core::Context(), {"cmd", "x"}).ok()) << i;
  }
  EXPECT_FALSE(c->mq->UnSubscription(core::Context(), {"cmd", "x"}).ok());
  // A subscription still works afterwards and a second one on the same key is refused.
  ASSERT_TRUE(c->mq->Consume(Token(exchange, queue), {"cmd", "x"}, -1, inbox.handler()).ok());
  EXPECT_FALSE(c->mq->Consume(Token(exchange, Unique("q")), {"cmd", "x"}, -1, inbox.handler()).ok());
  ASSERT_TRUE(c->mq->Publish(Token(exchange), {"cmd", "x"}, "hello").ok());
  ASSERT_TRUE(inbox.WaitFor(1));
  EXPECT_EQ(inbox.got[0].body, "hello");
  c->close();
}

TEST(RabbitTest, BrokerRefusalOfAPublishDoesNotStopLaterOnes) {
  auto c = NewRabbitClient(TestBroker());
  ASSERT_TRUE(c.ok()) << c.status().message();
  const std::string exchange = Unique("udp.test");
  Inbox inbox;
  ASSERT_TRUE(c->mq->Consume(Token(exchange, Unique("q")), {"#"}, -1, inbox.handler()).ok());
  // The broker closes the publishing channel for an exchange that does not
  // exist; the transport opens it again for the next messages.
  ASSERT_TRUE(c->mq->Publish(Token(Unique("udp.missing")), {"data"}, "lost").ok());
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (inbox.Size() == 0 && std::chrono::steady_clock::now() < deadline) {
    (void)c->mq->Publish(Token(exchange), {"data"}, "kept");
    inbox.WaitFor(1, 1s);
  }
  ASSERT_TRUE(inbox.WaitFor(1));
  EXPECT_EQ(inbox.got[0].body, "kept");
  c->close();
}

// ---- publisher confirms ----

// A plain AMQP connection of the test's own, for what the transport does not
// do: a queue with a length limit, and taking messages one at a time.
class PlainAmqp {
 public:
  PlainAmqp() : conn_(amqp_new_connection()) {
    amqp_socket_t* socket = amqp_tcp_socket_new(conn_);
    ok_ = socket != nullptr && amqp_socket_open(socket, "127.0.0.1", testsupport::RabbitPort()) == AMQP_STATUS_OK;
    if (!ok_) return;
    const std::string password = testsupport::RabbitPassword();
    ok_ = amqp_login(conn_, "/", 0, 131072, 0, AMQP_SASL_METHOD_PLAIN, "admin", password.c_str()).reply_type ==
          AMQP_RESPONSE_NORMAL;
    if (!ok_) return;
    amqp_channel_open(conn_, 1);
    ok_ = amqp_get_rpc_reply(conn_).reply_type == AMQP_RESPONSE_NORMAL;
  }
  ~PlainAmqp() {
    if (ok_) {
      amqp_channel_close(conn_, 1, AMQP_REPLY_SUCCESS);
      amqp_connection_close(conn_, AMQP_REPLY_SUCCESS);
    }
    amqp_destroy_connection(conn_);
  }
  bool ok() const { return ok_; }

  // A queue bound to the topic exchange with `key` that refuses (the broker
  // nacks) every message beyond the first `max` it holds.
  testing::AssertionResult LimitedQueue(const std::string& queue, const std::string& exchange, const std::string& key,
                                        int max) {
    amqp_table_entry_t entries[2];
    entries[0].key = amqp_cstring_bytes("x-max-length");
    entries[0].value.kind = AMQP_FIELD_KIND_I64;
    entries[0].value.value.i64 = max;
    entries[1].key = amqp_cstring_bytes("x-overflow");
    entries[1].value.kind = AMQP_FIELD_KIND_UTF8;
    entries[1].value.value.bytes = amqp_cstring_bytes("reject-publish");
    const amqp_table_t args{2, entries};
    amqp_exchange_declare(conn_, 1, amqp_cstring_bytes(exchange.c_str()), amqp_cstring_bytes("topic"), 0, 1, 0, 0,
                          amqp_empty_table);
    if (amqp_get_rpc_reply(conn_).reply_type != AMQP_RESPONSE_NORMAL) return testing::AssertionFailure() << "exchange";
    amqp_queue_declare(conn_, 1, amqp_cstring_bytes(queue.c_str()), 0, 0, 0, 1, args);
    if (amqp_get_rpc_reply(conn_).reply_type != AMQP_RESPONSE_NORMAL) return testing::AssertionFailure() << "queue";
    amqp_queue_bind(conn_, 1, amqp_cstring_bytes(queue.c_str()), amqp_cstring_bytes(exchange.c_str()),
                    amqp_cstring_bytes(key.c_str()), amqp_empty_table);
    if (amqp_get_rpc_reply(conn_).reply_type != AMQP_RESPONSE_NORMAL) return testing::AssertionFailure() << "bind";
    return testing::AssertionSuccess();
  }

  // Takes the oldest message of `queue` (acknowledged at once); nullopt when empty.
  std::optional<std::string> Get(const std::string& queue) {
    const amqp_rpc_reply_t r = amqp_basic_get(conn_, 1, amqp_cstring_bytes(queue.c_str()), 1);
    if (r.reply_type != AMQP_RESPONSE_NORMAL || r.reply.id != AMQP_BASIC_GET_OK_METHOD) return std::nullopt;
    amqp_message_t m;
    if (amqp_read_message(conn_, 1, &m, 0).reply_type != AMQP_RESPONSE_NORMAL) return std::nullopt;
    std::string body(static_cast<const char*>(m.body.bytes), m.body.len);
    amqp_destroy_message(&m);
    return body;
  }

 private:
  amqp_connection_state_t conn_;
  bool ok_ = false;
};

TEST(RabbitConfirmTest, EveryMessageLeavesTheBufferConfirmed) {
  auto cfg = TestBroker();
  cfg.Exchange = Unique("udp.confirm");
  cfg.Confirm = true;
  auto c = NewRabbitClient(cfg);
  ASSERT_TRUE(c.ok()) << c.status().message();
  ASSERT_NE(c->mq->Acks(), nullptr);
  Inbox inbox;
  ASSERT_TRUE(c->mq->Consume(Token(cfg.Exchange, Unique("q")), {"data", "#"}, -1, inbox.handler()).ok());
  auto b = BufferedMQ::Create(c->mq, BufferConfig{});
  ASSERT_TRUE(b.ok());

  constexpr int kMessages = 5000;
  for (int i = 0; i < kMessages; ++i)
    ASSERT_TRUE((*b)->Publish(core::Context(), {"data", "p1"}, std::to_string(i)).ok());
  ASSERT_TRUE((*b)->WaitDrained(60s)) << (*b)->Stats().pending;
  ASSERT_TRUE(inbox.WaitFor(kMessages)) << inbox.Size();
  for (int i = 0; i < kMessages; ++i) ASSERT_EQ(inbox.got[i].body, std::to_string(i));
  const BufferStats s = (*b)->Stats();
  EXPECT_EQ(s.direct + s.flushed, static_cast<uint64_t>(kMessages));
  EXPECT_EQ(s.resent, 0u);
  EXPECT_EQ(s.unconfirmed, 0u);
  // Without confirms the transport has no acknowledged side.
  auto plain = NewRabbitClient(TestBroker());
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(plain->mq->Acks(), nullptr);
  plain->close();
  (*b)->Close(0ms);
  c->close();
}

TEST(RabbitConfirmTest, ANackedMessageIsSentAgainUntilTheBrokerTakesIt) {
  PlainAmqp amqp;
  ASSERT_TRUE(amqp.ok());
  const std::string exchange = Unique("udp.nack");
  const std::string queue = Unique("q");
  ASSERT_TRUE(amqp.LimitedQueue(queue, exchange, "data.#", 3));
  auto cfg = TestBroker();
  cfg.Exchange = exchange;
  cfg.Confirm = true;
  auto c = NewRabbitClient(cfg);
  ASSERT_TRUE(c.ok()) << c.status().message();
  auto b = BufferedMQ::Create(c->mq, BufferConfig{});
  ASSERT_TRUE(b.ok());

  for (int i = 1; i <= 6; ++i) ASSERT_TRUE((*b)->Publish(core::Context(), {"data", "p1"}, std::to_string(i)).ok());
  // The queue takes three; the broker refuses the others until there is room.
  ASSERT_TRUE(testsupport::Eventually([&] { return (*b)->Stats().buffered >= 3; }, 20s));
  std::vector<std::string> got;
  ASSERT_TRUE(testsupport::Eventually(
      [&] {
        if (auto m = amqp.Get(queue)) got.push_back(*m);
        return got.size() == 6;
      },
      60s))
      << got.size();
  EXPECT_EQ(got, (std::vector<std::string>{"1", "2", "3", "4", "5", "6"}));
  ASSERT_TRUE((*b)->WaitDrained(20s));
  const BufferStats s = (*b)->Stats();
  EXPECT_EQ(s.direct + s.flushed, 6u);
  EXPECT_EQ(s.rejected, 0u);
  EXPECT_EQ(s.resent, 0u);  // a refused message was not kept: no duplicate possible
  EXPECT_FALSE(amqp.Get(queue).has_value());
  (*b)->Close(0ms);
  c->close();
}

TEST(RabbitTest, ClosedTransportRefusesOperations) {
  auto c = NewRabbitClient(TestBroker());
  ASSERT_TRUE(c.ok()) << c.status().message();
  c->close();
  c->close();  // a second close does nothing
  EXPECT_EQ(c->mq->Publish(Token("amq.topic"), {"data"}, "x").message(), "RabbitMQ 未连接");
  Inbox inbox;
  EXPECT_EQ(c->mq->Consume(Token("amq.topic", "q"), {"data"}, -1, inbox.handler()).message(), "RabbitMQ 未连接");
}

// Counts connection events.
class Events final : public Callback {
 public:
  core::Status Connect(MQ&) override { return Note(&connects_); }
  core::Status Lost(MQ&) override { return Note(&losses_); }
  bool WaitConnects(int n) { return Wait(&connects_, n); }
  bool WaitLosses(int n) { return Wait(&losses_, n); }

 private:
  core::Status Note(int* counter) {
    {
      std::lock_guard lk(mu_);
      ++*counter;
    }
    cv_.notify_all();
    return core::Status::Ok();
  }
  bool Wait(const int* counter, int n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 30s, [&] { return *counter >= n; });
  }
  std::mutex mu_;
  std::condition_variable cv_;
  int connects_ = 0;
  int losses_ = 0;
};

// The pauses between attempts to reach a lost broker: 1 s doubling up to
// the configured cap, exactly; the first failed attempt of an outage logged
// at once, the same failure again only after a minute (these outages are
// shorter); after a reconnection (subscriptions renewed) they start over. The node stays up;
// a relay in front of it takes it away and gives it back.
TEST(RabbitTest, ReconnectPausesDoubleToTheCapAndStartOverAfterAReconnection) {
  auto sink = std::make_shared<logger::testing::MemorySink>();
  logger::SetDefault(logger::testing::MakeLogger(sink, true, {}, logger::InfoLevel));
  const auto countLogged = [&](const std::string& text) {
    int n = 0;
    for (const auto& r : sink->records()) n += r.find(text) != std::string::npos;
    return n;
  };
  testsupport::TcpRelay relay(testsupport::RabbitPort());
  ASSERT_NE(relay.port(), 0);
  auto cfg = TestBroker();
  cfg.Port = relay.port();
  cfg.Exchange = "amq.topic";
  cfg.Queue = Unique("relay");
  core::ManualClock clock;
  auto c = NewRabbitClient(cfg, 5s, clock);
  ASSERT_TRUE(c.ok()) << c.status().message();
  auto events = std::make_shared<Events>();
  c->mq->Callback(events);
  Inbox inbox;
  ASSERT_TRUE(c->mq->Consume(core::Context(), {"relay", "#"}, -1, inbox.handler()).ok());

  uint64_t waits = 0;
  // Passes the pauses, which must be exactly `pauses`; the attempt after
  // the last one finds the broker back, every earlier one fails.
  const auto passPauses = [&](const std::vector<core::Duration>& pauses) {
    const int failedBefore = countLogged("RabbitMQ 重连失败: ");
    for (size_t i = 0; i < pauses.size(); ++i) {
      SCOPED_TRACE(i);
      ASSERT_TRUE(clock.AwaitWaits(++waits));
      EXPECT_EQ(clock.LatestWaitLength(), pauses[i]);
      // The first failure at once; a repeat of the same failure within the
      // minute only when its text changed (a refused connection, then a
      // closed one, as the relay comes and goes).
      const int logged = countLogged("RabbitMQ 重连失败: ") - failedBefore;
      EXPECT_GE(logged, i == 0 ? 0 : 1);
      EXPECT_LE(logged, static_cast<int>(i));
      if (i + 1 == pauses.size()) relay.Restore();
      clock.Advance(pauses[i]);
    }
  };

  relay.Cut();
  ASSERT_TRUE(events->WaitLosses(1));
  EXPECT_EQ(c->mq->Publish(core::Context(), {"relay", "x"}, "down").message(), "RabbitMQ 未连接");
  passPauses({1s, 2s, 4s, 5s, 5s});
  ASSERT_TRUE(events->WaitConnects(1));
  EXPECT_EQ(clock.WaitsBegun(), waits) << "no pause while connected";

  relay.Cut();
  ASSERT_TRUE(events->WaitLosses(2));
  passPauses({1s, 2s});
  ASSERT_TRUE(events->WaitConnects(2));
  // The subscription was renewed on the new connection.
  ASSERT_TRUE(c->mq->Publish(core::Context(), {"relay", "back"}, "back").ok());
  ASSERT_TRUE(inbox.WaitFor(1));
  EXPECT_EQ(inbox.got[0].body, "back");
  c->close();
}

}  // namespace
}  // namespace mq
