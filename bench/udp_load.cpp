// Load tool for the receive path. It starts a driver host process (the real
// UdpDriver with the real MQTT transport, pinned to one CPU), subscribes to
// the data topic on the broker, and sends datagrams from this process at
// fixed rates (paced by sleeping, in bursts of about a millisecond's worth).
// Each datagram carries a sequence number and its send time, so
// every data message tells its latency from send to delivery.
//
//   udp_load <mqtt-port> <mqtt-password> [seconds-per-step] [rate...]
//   udp_load --kafka <bootstrap> [seconds-per-step] [rate...]
//   udp_load --rabbit <amqp-port> <password> [seconds-per-step] [rate...]
//   udp_load --no-broker [seconds-per-step] [rate...]
//
// With --no-broker the driver host publishes into a queue that only counts
// (everything else unchanged), which shows what the path costs without the
// MQTT client; "delivered" is then what the host's socket did not drop.
// Per rate it prints: sent, delivered, lost, the kernel's receive-buffer drops
// on the driver's socket, driver CPU per datagram, latency p50/p99.
// With --kafka the host publishes through the Kafka transport to the given
// cluster (e.g. the kafka-mock program) and a consumer-group member of this
// process reads the topic back.
// UDP_LOAD_MQTT_TLS=DIR runs the MQTT links over TLS with the certificates
// of scripts/test-certs.sh in DIR (against a broker started with
// `scripts/mosquitto.sh start STATE PORT PASSWORD DIR`).
// Two environment variables shape a run: UDP_LOAD_LOOPS=N gives the driver
// host N receive loops (`server.loops`) and lets it run on every CPU instead
// of CPU 0; UDP_LOAD_SENDERS=M sends from M sockets (M source ports, taken
// in turn), so that the kernel can spread the senders over the loops;
// UDP_LOAD_BATCH=B sends up to B datagrams that are due with one system call
// (so that the sender's own cost does not bound the rate).
// `udp_load --drain <datagrams> [runs]` measures what the receive loops
// alone can handle, without the sender competing for the CPUs: the driver
// host (without the broker) is stopped, the datagrams are queued in its
// sockets' receive buffers (256 MB each, from UDP_LOAD_SENDERS source ports,
// 64 by default, so that several loops get even shares), and the host is let
// go; the time until its last datagram is published gives the rate. Each
// source port sends as its own device. It prints
// per run the loops, each socket's share of the queued bytes, the drain time,
// the datagrams handled per second and the host's CPU per datagram.
// Acknowledged delivery in the driver host: UDP_LOAD_QOS=1 publishes with
// MQTT QoS 1, UDP_LOAD_CONFIRM=1 turns on RabbitMQ publisher confirms,
// UDP_LOAD_KAFKA_ACKS=leader|all and UDP_LOAD_KAFKA_IDEMPOTENT=1 set the Kafka
// producer's acknowledgements (the keys mq.mqtt.qos, mq.rabbit.confirm,
// mq.kafka.requiredAcks, mq.kafka.idempotent); UDP_LOAD_SPOOL=DIR keeps the
// store-and-forward layer's messages on disk there (mq.buffer.dir).
// (`udp_load --host <udp-port> <mqtt-port> <password>` and
// `udp_load --host-kafka <udp-port> <bootstrap>` are the driver side.)
// With --rabbit the host publishes through the RabbitMQ transport (user
// admin, vhost "/", exchange udp.load) and this process reads the data
// messages from a queue bound to that exchange (driver side:
// `udp_load --host <udp-port> <amqp-port> <password> rabbit`).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "logger/logger.h"
#include "sdk/driver/app.h"
#include "sdk/driver/point_writer.h"
#include "sdk/mq/kafka.h"
#include "sdk/mq/mq.h"
#include "sdk/mq/mqtt.h"
#include "sdk/mq/rabbit.h"
#include "service/udp_driver.h"

namespace {

uint64_t NowNanos() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

uint64_t NowMicros() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

// Receive loops of the driver host (UDP_LOAD_LOOPS, default 1).
int HostLoops() {
  const char* v = std::getenv("UDP_LOAD_LOOPS");
  return v != nullptr && std::atoi(v) > 0 ? std::atoi(v) : 1;
}

// Datagrams sent with one system call at most (UDP_LOAD_BATCH, default 1).
constexpr uint64_t kMaxBatch = 64;
uint64_t Batch() {
  const char* v = std::getenv("UDP_LOAD_BATCH");
  return v != nullptr && std::atoi(v) > 0 ? std::min<uint64_t>(kMaxBatch, std::atoi(v)) : 1;
}

// Sending sockets (UDP_LOAD_SENDERS, default 1).
int Senders() {
  const char* v = std::getenv("UDP_LOAD_SENDERS");
  return v != nullptr && std::atoi(v) > 0 ? std::atoi(v) : 1;
}

// MQTT over TLS (UDP_LOAD_MQTT_TLS=DIR, the files of scripts/test-certs.sh):
// the host and the subscriber check the broker against DIR/ca.pem and present
// DIR/client.pem with its encrypted key.
void MqttTls(mq::MQTTConfig& c) {
  const char* dir = std::getenv("UDP_LOAD_MQTT_TLS");
  if (dir == nullptr || *dir == '\0') return;
  c.Tls.Enable = true;
  c.Tls.CA = std::string(dir) + "/ca.pem";
  c.Tls.Cert = std::string(dir) + "/client.pem";
  c.Tls.Key = std::string(dir) + "/client-encrypted.key";
  std::ifstream pass(std::string(dir) + "/client.pass");
  std::getline(pass, c.Tls.KeyPassword);
}

// The driver host's server options: one loop (pinned to CPU 0 by the
// caller) unless more were asked for.
service::ServerOptions HostOptions() {
  service::ServerOptions o;
  o.loops = HostLoops();
  return o;
}

// The host runs on CPU 0, or on every CPU when it has several loops (set
// explicitly: the host inherits the load process's own pinning to CPU 1).
void PinHost() {
  cpu_set_t set;
  CPU_ZERO(&set);
  const long cpus = HostLoops() > 1 ? sysconf(_SC_NPROCESSORS_ONLN) : 1;
  for (long c = 0; c < cpus; ++c) CPU_SET(static_cast<int>(c), &set);
  sched_setaffinity(0, sizeof set, &set);
}

void PinTo(int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  sched_setaffinity(0, sizeof set, &set);
}

// Devices of the table, meter-0 to meter-63. The rate modes send as meter-1
// only; the drain mode sends each source port as its own device (a 19th byte
// names it), as real devices would.
constexpr int kDevices = 64;

// A typical device: five values, linear scaling on two of them.
const char* kParse = R"(
function handler(client, data) {
  return [{id: data.length > 18 ? 'meter-' + data[18] : 'meter-1', values: {
    seq: data.readUInt32BE(0),
    ts: data.readUInt32BE(4) * 4294967296 + data.readUInt32BE(8),
    temp: data.readInt16BE(12),
    hum: data.readUInt16BE(14),
    volt: data.readUInt16BE(16)}}];
})";

std::string InstanceConfig() {
  nlohmann::json scaled = {{"minRaw", 0}, {"maxRaw", 4000}, {"minValue", 0}, {"maxValue", 100}};
  nlohmann::json tags = nlohmann::json::array({{{"id", "seq"}},
                                               {{"id", "ts"}},
                                               {{"id", "temp"}, {"tagValue", scaled}, {"fixed", 2}},
                                               {{"id", "hum"}, {"tagValue", scaled}, {"fixed", 1}},
                                               {{"id", "volt"}}});
  nlohmann::json table = {{"id", "t1"}, {"device", {{"tags", tags}}}, {"devices", nlohmann::json::array()}};
  for (int i = 0; i < kDevices; ++i) table["devices"].push_back({{"id", "meter-" + std::to_string(i)}});
  nlohmann::json j = {{"device", {{"settings", {{"parseHandler", kParse}}}}},
                      {"tables", nlohmann::json::array({table})}};
  return j.dump();
}

// A queue that accepts every message and does nothing else. With a
// target, every `target`-th message writes "done <monotonic ns>" to stdout.
class NullMQ final : public mq::MQ {
 public:
  explicit NullMQ(uint64_t target = 0) : target_(target) {}
  void Callback(std::shared_ptr<mq::Callback>) override {}
  core::Status Consume(const core::Context&, const std::vector<std::string>&, int, mq::Handler) override {
    return core::Status::Ok();
  }
  core::Status Publish(const core::Context&, const std::vector<std::string>&, std::string_view) override {
    if (target_ != 0 && count_.fetch_add(1, std::memory_order_relaxed) % target_ == target_ - 1) {
      std::printf("done %llu\n", static_cast<unsigned long long>(NowNanos()));
      std::fflush(stdout);
    }
    return core::Status::Ok();
  }
  core::Status UnSubscription(const core::Context&, const std::vector<std::string>&) override {
    return core::Status::Ok();
  }

 private:
  const uint64_t target_;
  std::atomic<uint64_t> count_{0};
};

// The SDK's point writing over the counting queue.
class NullApp final : public sdk::App {
 public:
  explicit NullApp(uint64_t target = 0) : mq_(target), writer_(mq_, "p1", group_, std::chrono::seconds(60), tables_) {}
  std::string GetProjectId() const override { return "p1"; }
  [[noreturn]] void Start(std::shared_ptr<sdk::Driver>) override { std::abort(); }
  core::Status WritePoints(const core::Context& ctx, const entity::Point& p) override {
    return writer_.WritePoints(ctx, p);
  }
  core::Status WriteWarning(const core::Context&, const entity::Warn&) override { return core::Status::Ok(); }
  core::Status WriteWarningRecovery(const core::Context&, const std::string&, const std::string&,
                                    const entity::WarnRecovery&) override {
    return core::Status::Ok();
  }
  core::Status WriteEvent(const core::Context&, const sdk::Event&) override { return core::Status::Ok(); }
  core::Status RunLog(const core::Context&, const sdk::Log&) override { return core::Status::Ok(); }
  core::Status UpdateTableData(const core::Context&, const std::string&, const std::string&,
                               const nlohmann::json&) override {
    return core::Status::Ok();
  }
  core::Status FindDevice(const core::Context&, const std::string&, const std::string&, nlohmann::json*) override {
    return core::Status::Ok();
  }
  void LogDebug(const std::string&, const std::string&, const nlohmann::json&) override {}
  void LogInfo(const std::string&, const std::string&, const nlohmann::json&) override {}
  void LogWarn(const std::string&, const std::string&, const nlohmann::json&) override {}
  void LogError(const std::string&, const std::string&, const nlohmann::json&) override {}

 private:
  NullMQ mq_;
  sdk::AtomicText group_;
  sdk::DeviceTables tables_;
  sdk::PointWriter writer_;
};

// `target` > 0: the drain mode (see the top of the file).
int HostWithoutBroker(int udpPort, uint64_t target) {
  PinHost();
  logger::SetDefault(logger::Default());
  logger::SetLevel(logger::WarnLevel);
  NullApp app(target);
  service::ServerOptions options = HostOptions();
  if (target != 0) options.read_buffer = int64_t{256} << 20;
  auto driver = service::NewUDPDriver(udpPort, options);
  if (auto st = driver->Start(core::Context(), app, InstanceConfig()); !st.ok()) {
    std::fprintf(stderr, "host: %s\n", st.message().c_str());
    return 1;
  }
  std::puts("ready");
  std::fflush(stdout);
  sdk::WaitForTerminationSignal();
  (void)driver->Stop(core::Context(), app);
  return 0;
}

// Through RabbitMQ rather than MQTT (the --rabbit mode).
bool g_rabbit = false;
constexpr const char* kLoadExchange = "udp.load";

int Host(int udpPort, int mqttPort, const std::string& password, const std::string& kafka = "") {
  PinHost();
  sdk::Config cfg;
  cfg.ServiceID = "bench";
  cfg.Project = "p1";
  cfg.Driver = {"load", "load"};
  cfg.MQ.Type = kafka.empty() ? "mqtt" : "kafka";
  cfg.MQ.MQTT.Host = "127.0.0.1";
  cfg.MQ.MQTT.Port = mqttPort;
  cfg.MQ.MQTT.Username = "admin";
  cfg.MQ.MQTT.Password = password;
  MqttTls(cfg.MQ.MQTT);
  cfg.MQ.Kafka.Brokers = {kafka};
  if (g_rabbit) {
    cfg.MQ.Type = "rabbit";
    cfg.MQ.Rabbit.Host = "127.0.0.1";
    cfg.MQ.Rabbit.Port = mqttPort;
    cfg.MQ.Rabbit.Username = "admin";
    cfg.MQ.Rabbit.Password = password;
    cfg.MQ.Rabbit.Exchange = kLoadExchange;
  }
  const auto env = [](const char* name) {
    const char* v = std::getenv(name);
    return std::string(v != nullptr ? v : "");
  };
  if (env("UDP_LOAD_QOS") == "1") cfg.MQ.MQTT.QoS = 1;
  if (env("UDP_LOAD_CONFIRM") == "1") cfg.MQ.Rabbit.Confirm = true;
  cfg.MQ.Kafka.RequiredAcks = env("UDP_LOAD_KAFKA_ACKS");
  cfg.MQ.Kafka.Idempotent = env("UDP_LOAD_KAFKA_IDEMPOTENT") == "1";
  cfg.MQ.Buffer.Dir = env("UDP_LOAD_SPOOL");
  cfg.Log.Output = "stderr";
  cfg.Log.Level = 3;  // warnings and errors only
  auto app = sdk::AppImpl::Create(cfg);
  if (!app.ok()) {
    std::fprintf(stderr, "host: %s\n", app.status().message().c_str());
    return 1;
  }
  auto driver = service::NewUDPDriver(udpPort, HostOptions());
  if (auto st = driver->Start(core::Context(), **app, InstanceConfig()); !st.ok()) {
    std::fprintf(stderr, "host: %s\n", st.message().c_str());
    return 1;
  }
  std::puts("ready");
  std::fflush(stdout);
  const int sig = sdk::WaitForTerminationSignal();
  (*app)->Shutdown(*driver, sig);
  return 0;
}

// utime + stime of a process, in microseconds.
uint64_t CpuMicros(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(f, line);
  std::istringstream in(line.substr(line.rfind(')') + 2));
  std::string field;
  uint64_t utime = 0, stime = 0;
  for (int i = 3; i <= 15 && in >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return (utime + stime) * 1000000u / static_cast<uint64_t>(sysconf(_SC_CLK_TCK));
}

// What the kernel tells of each UDP socket bound to `port` (IPv4 and IPv6
// tables): the bytes queued for reading and the datagrams it dropped.
struct UdpSocketRow {
  uint64_t queued = 0;
  uint64_t drops = 0;
};
std::vector<UdpSocketRow> SocketsOnPort(int port) {
  std::vector<UdpSocketRow> out;
  char hex[8];
  std::snprintf(hex, sizeof hex, "%04X", port);
  for (const char* path : {"/proc/net/udp", "/proc/net/udp6"}) {
    std::ifstream f(path);
    std::string line;
    std::getline(f, line);
    while (std::getline(f, line)) {
      std::istringstream in(line);
      std::string sl, local, remote, st, queues;
      in >> sl >> local >> remote >> st >> queues;
      if (local.substr(local.find(':') + 1) != hex) continue;
      UdpSocketRow row;
      row.queued = std::stoull(queues.substr(queues.find(':') + 1), nullptr, 16);
      std::string last;
      for (std::string w; in >> w;) last = w;
      row.drops = std::stoull(last);
      out.push_back(row);
    }
  }
  return out;
}

// The kernel's drop counter of the sockets bound to `port`.
uint64_t SocketDrops(int port) {
  uint64_t drops = 0;
  for (const UdpSocketRow& r : SocketsOnPort(port)) drops += r.drops;
  return drops;
}

// A UDP port on loopback that was free a moment ago.
int FreeUdpPort() {
  const int probe = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(probe, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t alen = sizeof a;
  ::getsockname(probe, reinterpret_cast<sockaddr*>(&a), &alen);
  ::close(probe);
  return ntohs(a.sin_port);
}

// Runs this program again with `args` (the driver host), its standard output
// on a pipe whose reading end goes to out[0]; -1 when no pipe could be made.
pid_t StartHost(const std::vector<std::string>& args, int out[2]) {
  if (::pipe(out) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::close(out[0]);
    char self[4096];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    self[n < 0 ? 0 : n] = '\0';
    std::vector<char*> argv{self};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(self, argv.data());
    std::_Exit(127);
  }
  ::close(out[1]);
  return pid;
}

// The first 18 bytes of a datagram: sequence number, send time in
// microseconds (high and low word), and three 16-bit readings.
void FillDatagram(uint8_t* d, uint32_t seq, uint64_t now) {
  const uint32_t be[3] = {htonl(seq), htonl(static_cast<uint32_t>(now >> 32)), htonl(static_cast<uint32_t>(now))};
  std::memcpy(d, be, 12);
  const uint16_t vals[3] = {htons(static_cast<uint16_t>(1000 + seq % 100)), htons(2000), htons(230)};
  std::memcpy(d + 12, vals, 6);
}

struct Collector {
  std::mutex mu;
  std::vector<uint32_t> latencies;  // microseconds
  std::atomic<uint64_t> delivered{0};
  void Take(std::string_view body) {
    const uint64_t now = NowMicros();
    const auto ts = body.find("\"ts\":");
    if (ts == std::string_view::npos) return;
    const uint64_t sent = std::strtoull(std::string(body.substr(ts + 5, 24)).c_str(), nullptr, 10);
    std::lock_guard lk(mu);
    latencies.push_back(static_cast<uint32_t>(now - sent));
    delivered.fetch_add(1);
  }
};

int Load(int mqttPort, const std::string& password, int seconds, std::vector<int> rates,
         const std::string& kafka = "") {
  const bool broker = mqttPort > 0 || !kafka.empty();
  PinTo(1);
  const int udpPort = FreeUdpPort();

  const std::string p = std::to_string(udpPort);
  int out[2];
  const pid_t pid =
      !kafka.empty() ? StartHost({"--host-kafka", p, kafka}, out)
      : broker       ? StartHost({"--host", p, std::to_string(mqttPort), password, g_rabbit ? "rabbit" : "mqtt"}, out)
                     : StartHost({"--host-null", p}, out);
  if (pid < 0) return 1;
  char ready[16] = {0};
  if (::read(out[0], ready, sizeof ready - 1) <= 0) {
    std::fprintf(stderr, "driver host did not start\n");
    return 1;
  }

  Collector col;
  mq::Connection reader;
  if (!kafka.empty()) {
    mq::KafkaConfig kc;
    kc.Brokers = {kafka};
    kc.GroupID = "udp-load";
    auto r = mq::NewKafkaClient(kc);
    if (!r.ok()) {
      std::fprintf(stderr, "consumer: %s\n", r.status().message().c_str());
      return 1;
    }
    reader = std::move(*r);
    (void)reader.mq->Consume(
        core::Context(), {"data", "p1", "t1", "meter-1"}, -1,
        [&](const std::string&, const std::vector<std::string>&, std::string_view body) { col.Take(body); });
  } else if (broker && g_rabbit) {
    mq::RabbitMQConfig rc;
    rc.Host = "127.0.0.1";
    rc.Port = mqttPort;
    rc.Username = "admin";
    rc.Password = password;
    auto r = mq::NewRabbitClient(rc);
    if (!r.ok()) {
      std::fprintf(stderr, "subscriber: %s\n", r.status().message().c_str());
      return 1;
    }
    reader = std::move(*r);
    const auto token = mq::WithQueue(mq::WithExchange(core::Context(), kLoadExchange), "udp.load.q");
    if (auto st = reader.mq->Consume(
            token, {"data", "p1", "t1", "meter-1"}, -1,
            [&](const std::string&, const std::vector<std::string>&, std::string_view body) { col.Take(body); });
        !st.ok()) {
      std::fprintf(stderr, "subscriber: %s\n", st.message().c_str());
      return 1;
    }
  } else if (broker) {
    mq::MQTTConfig mc;
    mc.Host = "127.0.0.1";
    mc.Port = mqttPort;
    mc.Username = "admin";
    mc.Password = password;
    MqttTls(mc);
    auto r = mq::NewMQTTClient(mc);
    if (!r.ok()) {
      std::fprintf(stderr, "subscriber: %s\n", r.status().message().c_str());
      return 1;
    }
    reader = std::move(*r);
    (void)reader.mq->Consume(
        core::Context(), {"data", "p1", "t1", "meter-1"}, -1,
        [&](const std::string&, const std::vector<std::string>&, std::string_view body) { col.Take(body); });
  }

  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(static_cast<uint16_t>(udpPort));
  std::vector<int> fds;
  for (int i = 0; i < Senders(); ++i) {
    fds.push_back(::socket(AF_INET, SOCK_DGRAM, 0));
    ::connect(fds.back(), reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
  const int fd = fds.front();
  if (!kafka.empty()) {
    // A new consumer group starts at the newest offset: warm up until the
    // member has its partitions and a message comes back.
    for (int i = 0; i < 300 && col.delivered.load() == 0; ++i) {
      uint8_t d[18] = {0};
      ::send(fd, d, sizeof d, 0);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }

  std::printf("%8s %9s %9s %7s %8s %11s %9s %9s %10s\n", "rate/s", "sent", "delivered", "lost", "drops", "cpu us/dgm",
              "p50 us", "p99 us", "handled/s");
  uint32_t seq = 0;
  const uint64_t batch = Batch();
  for (int rate : rates) {
    {
      std::lock_guard lk(col.mu);
      col.latencies.clear();
    }
    col.delivered = 0;
    const uint64_t drops0 = SocketDrops(udpPort);
    const uint64_t cpu0 = CpuMicros(pid);
    const uint64_t total = static_cast<uint64_t>(rate) * static_cast<uint64_t>(seconds);
    const uint64_t start = NowMicros();
    const auto dueAt = [&](uint64_t k) { return start + k * 1000000u / static_cast<uint64_t>(rate); };
    for (uint64_t i = 0, turn = 0; i < total; ++turn) {
      // Sleep (rather than spin) until the datagram is due, so the broker and
      // the subscriber sharing this CPU get to run; sends come in bursts of
      // at most ~1 ms worth.
      if (const uint64_t now = NowMicros(); dueAt(i) > now + 1000) {
        std::this_thread::sleep_for(std::chrono::microseconds(dueAt(i) - now - 500));
      }
      // One datagram per system call, or (UDP_LOAD_BATCH) every datagram
      // already due, up to a batch, with one call from one socket.
      const uint64_t now = NowMicros();
      uint64_t n = 1;
      while (n < batch && i + n < total && dueAt(i + n) <= now + 1000) ++n;
      uint8_t d[kMaxBatch][18];
      iovec iov[kMaxBatch];
      mmsghdr msgs[kMaxBatch] = {};
      for (uint64_t k = 0; k < n; ++k) {
        FillDatagram(d[k], ++seq, now);
        iov[k] = {d[k], sizeof d[k]};
        msgs[k].msg_hdr.msg_iov = &iov[k];
        msgs[k].msg_hdr.msg_iovlen = 1;
      }
      const int sock = fds[turn % fds.size()];
      if (n == 1) {
        ::send(sock, d[0], sizeof d[0], 0);
      } else {
        for (unsigned done = 0; done < n;) {
          const int r = ::sendmmsg(sock, msgs + done, static_cast<unsigned>(n) - done, 0);
          if (r <= 0) break;
          done += static_cast<unsigned>(r);
        }
      }
      i += n;
    }
    // The sender may fall behind the rate; "handled/s" is over the real sending time.
    const uint64_t sendMicros = std::max<uint64_t>(1, NowMicros() - start);
    // Let the tail arrive.
    if (broker) {
      for (int i = 0; i < 50 && col.delivered.load() < total; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    } else {
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    const uint64_t cpu = CpuMicros(pid) - cpu0;
    const uint64_t drops = SocketDrops(udpPort) - drops0;
    std::vector<uint32_t> lat;
    {
      std::lock_guard lk(col.mu);
      lat = col.latencies;
    }
    std::sort(lat.begin(), lat.end());
    const auto pct = [&](double p) {
      return lat.empty() ? 0u : lat[std::min(lat.size() - 1, static_cast<size_t>(p * lat.size()))];
    };
    const uint64_t got = broker ? col.delivered.load() : total - std::min(total, drops);
    std::printf("%8d %9llu %9llu %7llu %8llu %11.2f %9u %9u %10.0f\n", rate, static_cast<unsigned long long>(total),
                static_cast<unsigned long long>(got), static_cast<unsigned long long>(total > got ? total - got : 0),
                static_cast<unsigned long long>(drops), static_cast<double>(cpu) / static_cast<double>(total), pct(0.5),
                pct(0.99), static_cast<double>(got) * 1e6 / static_cast<double>(sendMicros));
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  for (int f : fds) ::close(f);
  if (reader.close) reader.close();
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return 0;
}

// Reads one line from `fd` (without its newline); false at the end.
bool ReadLine(int fd, std::string* line) {
  line->clear();
  for (char c; ::read(fd, &c, 1) == 1;) {
    if (c == '\n') return true;
    line->push_back(c);
  }
  return false;
}

int Drain(uint64_t datagrams, int runs) {
  if (datagrams == 0 || runs <= 0) return 2;
  PinTo(1);
  const int udpPort = FreeUdpPort();

  int out[2];
  const pid_t pid = StartHost({"--host-null", std::to_string(udpPort), std::to_string(datagrams)}, out);
  if (pid < 0) return 1;
  std::string line;
  if (!ReadLine(out[0], &line) || line != "ready") {
    std::fprintf(stderr, "driver host did not start\n");
    return 1;
  }
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  to.sin_port = htons(static_cast<uint16_t>(udpPort));
  const int senders = std::getenv("UDP_LOAD_SENDERS") != nullptr ? Senders() : 64;
  std::vector<int> fds;
  for (int i = 0; i < senders; ++i) {
    fds.push_back(::socket(AF_INET, SOCK_DGRAM, 0));
    ::connect(fds.back(), reinterpret_cast<sockaddr*>(&to), sizeof to);
  }
  std::printf("%6s %10s %20s %9s %10s %11s %7s\n", "loops", "datagrams", "shares %", "drain ms", "handled/s",
              "cpu us/dgm", "drops");
  uint32_t seq = 0;
  int status = 0;
  for (int run = 0; run < runs; ++run) {
    ::kill(pid, SIGSTOP);
    ::waitpid(pid, &status, WUNTRACED);
    const uint64_t drops0 = SocketDrops(udpPort);
    constexpr unsigned kBatch = 64;
    for (uint64_t i = 0, turn = 0; i < datagrams; ++turn) {
      const unsigned n = static_cast<unsigned>(std::min<uint64_t>(kBatch, datagrams - i));
      uint8_t d[kBatch][19];
      iovec iov[kBatch];
      mmsghdr msgs[kBatch] = {};
      const uint64_t now = NowMicros();
      const int sock = fds[turn % fds.size()];
      for (unsigned k = 0; k < n; ++k) {
        FillDatagram(d[k], ++seq, now);
        d[k][18] = static_cast<uint8_t>(turn % fds.size() % kDevices);
        iov[k] = {d[k], sizeof d[k]};
        msgs[k].msg_hdr.msg_iov = &iov[k];
        msgs[k].msg_hdr.msg_iovlen = 1;
      }
      for (unsigned done = 0; done < n;) {
        const int r = ::sendmmsg(sock, msgs + done, n - done, 0);
        if (r <= 0) break;
        done += static_cast<unsigned>(r);
      }
      i += n;
    }
    const uint64_t drops = SocketDrops(udpPort) - drops0;
    const std::vector<UdpSocketRow> sockets = SocketsOnPort(udpPort);
    uint64_t all = 0;
    for (const UdpSocketRow& r : sockets) all += r.queued;
    std::string shares;
    for (const UdpSocketRow& r : sockets) {
      shares += (shares.empty() ? "" : "/") + std::to_string(all == 0 ? 0 : (r.queued * 100 + all / 2) / all);
    }
    const uint64_t cpu0 = CpuMicros(pid);
    const uint64_t t0 = NowNanos();
    ::kill(pid, SIGCONT);
    if (!ReadLine(out[0], &line) || line.rfind("done ", 0) != 0) {
      std::fprintf(stderr, "driver host stopped early\n");
      return 1;
    }
    const uint64_t t1 = std::strtoull(line.c_str() + 5, nullptr, 10);
    const uint64_t cpu = CpuMicros(pid) - cpu0;
    const double seconds = static_cast<double>(t1 - t0) / 1e9;
    std::printf("%6d %10llu %20s %9.1f %10.0f %11.2f %7llu\n", HostLoops(), static_cast<unsigned long long>(datagrams),
                shares.c_str(), seconds * 1e3, static_cast<double>(datagrams) / seconds,
                static_cast<double>(cpu) / static_cast<double>(datagrams), static_cast<unsigned long long>(drops));
    std::fflush(stdout);
  }
  for (int f : fds) ::close(f);
  ::kill(pid, SIGTERM);
  ::waitpid(pid, &status, 0);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::string(argv[1]) == "--host-null") {
    sdk::BlockTerminationSignals();
    return HostWithoutBroker(std::atoi(argv[2]), argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 0);
  }
  if (argc >= 3 && std::string(argv[1]) == "--drain") {
    return Drain(std::strtoull(argv[2], nullptr, 10), argc > 3 ? std::atoi(argv[3]) : 3);
  }
  if (argc >= 2 && std::string(argv[1]) == "--no-broker") {
    const int seconds = argc > 2 ? std::atoi(argv[2]) : 5;
    std::vector<int> rates;
    for (int i = 3; i < argc; ++i) rates.push_back(std::atoi(argv[i]));
    if (rates.empty()) rates = {10000, 20000, 40000, 80000};
    return Load(0, "", seconds, rates);
  }
  if (argc >= 4 && std::string(argv[1]) == "--host-kafka") {
    sdk::BlockTerminationSignals();
    return Host(std::atoi(argv[2]), 0, "", argv[3]);
  }
  if (argc >= 3 && std::string(argv[1]) == "--kafka") {
    const int seconds = argc > 3 ? std::atoi(argv[3]) : 5;
    std::vector<int> rates;
    for (int i = 4; i < argc; ++i) rates.push_back(std::atoi(argv[i]));
    if (rates.empty()) rates = {5000, 10000, 20000, 40000};
    return Load(0, "", seconds, rates, argv[2]);
  }
  if (argc >= 5 && std::string(argv[1]) == "--host") {
    sdk::BlockTerminationSignals();
    g_rabbit = argc > 5 && std::string(argv[5]) == "rabbit";
    return Host(std::atoi(argv[2]), std::atoi(argv[3]), argv[4]);
  }
  if (argc >= 2 && std::string(argv[1]) == "--rabbit") {
    g_rabbit = true;
    --argc;
    ++argv;
  }
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s <mqtt-port> <mqtt-password> [seconds-per-step] [rate...]\n", argv[0]);
    return 2;
  }
  const int seconds = argc > 3 ? std::atoi(argv[3]) : 5;
  std::vector<int> rates;
  for (int i = 4; i < argc; ++i) rates.push_back(std::atoi(argv[i]));
  if (rates.empty()) rates = {5000, 10000, 20000, 40000};
  return Load(std::atoi(argv[1]), argv[2], seconds, rates);
}
