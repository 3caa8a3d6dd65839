// The load side of the throughput comparison (bench/peer/run.sh): drives one
// running system (the udp-driver binary or the flow tool) with the job's
// datagrams at a fixed rate and reads its data messages back from the broker.
//
//   peer_load --job <job.json> --pid <pid> --udp-port <port> --mqtt-port <port>
//             --password <pw> --rate <n/s> [--seconds 5] [--label name]
//             [--batch 4] [--during <command>] [--header]
//
// It pins itself to CPU 1 (the system under test runs on CPU 0), opens one
// socket per device of the job (each device sends from its own port, as real
// devices do), waits until a first message comes back, warms the system up
// for two seconds at up to 2,000/s, then sends for --seconds at --rate: due
// datagrams go out every ~200 µs, up to --batch of one device in one
// sendmmsg call. Each datagram carries its sequence number and send time (the
// job's "sequence" and "sendMicros" fields), so every message that comes back
// gives its latency. One line per run: offered rate, sent, delivered, loss,
// the kernel's drops on the system's socket, the system's CPU time per
// datagram sent and per datagram delivered, latency p50/p99, resident memory before the load and at its
// peak (VmHWM), and the machine's load average over the last minute.
// --during runs a shell command when the measured sending begins ("{pid}"
// in it stands for --pid), e.g. a profiler for a few seconds of the load,
// and waits for it at the end.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/prctl.h>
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
#include "sdk/mq/mq.h"
#include "sdk/mq/mqtt.h"

namespace {

uint64_t NowMicros() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

void PinTo(int cpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(cpu, &set);
  sched_setaffinity(0, sizeof set, &set);
}

// utime + stime of a process, in microseconds.
uint64_t CpuMicros(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(f, line);
  if (line.empty()) return 0;
  std::istringstream in(line.substr(line.rfind(')') + 2));
  std::string field;
  uint64_t utime = 0, stime = 0;
  for (int i = 3; i <= 15 && in >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return (utime + stime) * 1000000u / static_cast<uint64_t>(sysconf(_SC_CLK_TCK));
}

// A "Vm..." line of /proc/<pid>/status, in KiB.
uint64_t StatusKiB(pid_t pid, const std::string& key) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(f, line);) {
    if (line.rfind(key + ":", 0) == 0) return std::strtoull(line.c_str() + key.size() + 1, nullptr, 10);
  }
  return 0;
}

// The kernel's drop counters of the UDP sockets bound to `port`.
uint64_t SocketDrops(int port) {
  uint64_t drops = 0;
  char hex[8];
  std::snprintf(hex, sizeof hex, "%04X", port);
  for (const char* path : {"/proc/net/udp", "/proc/net/udp6"}) {
    std::ifstream f(path);
    std::string line;
    std::getline(f, line);
    while (std::getline(f, line)) {
      std::istringstream in(line);
      std::string sl, local;
      in >> sl >> local;
      if (local.substr(local.find(':') + 1) != hex) continue;
      std::string last;
      for (std::string w; in >> w;) last = w;
      drops += std::stoull(last);
    }
  }
  return drops;
}

// One field of the datagram layout.
struct Field {
  size_t offset = 0;
  std::string type;  // u8 u16 i16 u32 f32 u64
  std::string fill;  // sequence sendMicros device cycle
  double from = 0, step = 0;
  uint64_t count = 1;
};

struct Layout {
  size_t size = 0;
  std::vector<Field> fields;
};

bool ReadLayout(const std::string& path, Layout* out, int* devices, std::string* project) {
  std::ifstream f(path);
  if (!f) return false;
  const nlohmann::json job = nlohmann::json::parse(f, nullptr, false);
  if (job.is_discarded()) return false;
  *devices = job.value("devices", 0);
  *project = job.value("project", "");
  out->size = job["datagram"].value("size", 0);
  for (const auto& j : job["datagram"]["fields"]) {
    Field fl;
    fl.offset = j.value("offset", 0);
    fl.type = j.value("type", "");
    fl.fill = j.value("fill", "");
    fl.from = j.value("from", 0.0);
    fl.step = j.value("step", 0.0);
    fl.count = std::max<uint64_t>(1, j.value("count", 1));
    out->fields.push_back(fl);
  }
  return out->size > 0 && out->size <= 1024 && *devices > 0;
}

void PutBig(uint8_t* p, uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) {
    p[i] = static_cast<uint8_t>(v);
    v >>= 8;
  }
}

void Fill(const Layout& layout, uint8_t* d, uint64_t seq, uint64_t now, int device) {
  std::memset(d, 0, layout.size);
  for (const Field& f : layout.fields) {
    double v = 0;
    if (f.fill == "sequence") v = static_cast<double>(seq);
    if (f.fill == "sendMicros") v = static_cast<double>(now);
    if (f.fill == "device") v = device;
    if (f.fill == "cycle") v = f.from + f.step * static_cast<double>(seq % f.count);
    uint8_t* p = d + f.offset;
    if (f.type == "u8") *p = static_cast<uint8_t>(v);
    if (f.type == "u16") PutBig(p, static_cast<uint16_t>(v), 2);
    if (f.type == "i16") PutBig(p, static_cast<uint16_t>(static_cast<int16_t>(v)), 2);
    if (f.type == "u32") PutBig(p, static_cast<uint32_t>(v), 4);
    if (f.type == "u64") PutBig(p, f.fill == "sendMicros" ? now : static_cast<uint64_t>(v), 8);
    if (f.type == "f32") {
      const float x = static_cast<float>(v);
      uint32_t bits;
      std::memcpy(&bits, &x, 4);
      PutBig(p, bits, 4);
    }
  }
}

// Number after "<key>": in a message body; 0 when absent.
uint64_t NumberAfter(std::string_view body, std::string_view key) {
  const auto at = body.find(key);
  if (at == std::string_view::npos) return 0;
  char buf[32] = {0};
  const std::string_view rest = body.substr(at + key.size(), sizeof buf - 1);
  std::memcpy(buf, rest.data(), rest.size());
  return std::strtoull(buf, nullptr, 10);
}

struct Collector {
  std::mutex mu;
  std::vector<uint32_t> latencies;  // microseconds
  std::atomic<uint64_t> delivered{0};
  std::atomic<uint64_t> any{0};
  std::atomic<uint64_t> first_seq{0};
  void Take(std::string_view body) {
    const uint64_t now = NowMicros();
    any.fetch_add(1);
    const uint64_t seq = NumberAfter(body, "\"seq\":");
    const uint64_t sent = NumberAfter(body, "\"ts\":");
    if (seq == 0 || sent == 0 || seq < first_seq.load()) return;
    std::lock_guard lk(mu);
    latencies.push_back(static_cast<uint32_t>(now > sent ? now - sent : 0));
    delivered.fetch_add(1);
  }
  void Reset(uint64_t from_seq) {
    std::lock_guard lk(mu);
    first_seq = from_seq;
    latencies.clear();
    delivered = 0;
  }
};

class Sender {
 public:
  Sender(const Layout& layout, int devices, int port, uint64_t batch) : layout_(layout), batch_(batch) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(static_cast<uint16_t>(port));
    for (int i = 0; i < devices; ++i) {
      fds_.push_back(::socket(AF_INET, SOCK_DGRAM, 0));
      ::connect(fds_.back(), reinterpret_cast<sockaddr*>(&to), sizeof to);
    }
  }
  ~Sender() {
    for (int f : fds_) ::close(f);
  }
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;

  uint64_t next_seq() const { return seq_ + 1; }

  // Sends `n` datagrams of the next device with one call.
  void Send(uint64_t n) {
    constexpr uint64_t kMax = 64;
    n = std::min(n, kMax);
    uint8_t d[kMax][1024];
    iovec iov[kMax];
    mmsghdr msgs[kMax] = {};
    const int device = static_cast<int>(turn_++ % fds_.size());
    const uint64_t now = NowMicros();
    for (uint64_t k = 0; k < n; ++k) {
      Fill(layout_, d[k], ++seq_, now, device);
      iov[k] = {d[k], layout_.size};
      msgs[k].msg_hdr.msg_iov = &iov[k];
      msgs[k].msg_hdr.msg_iovlen = 1;
    }
    for (unsigned done = 0; done < n;) {
      const int r = ::sendmmsg(fds_[device], msgs + done, static_cast<unsigned>(n) - done, 0);
      if (r <= 0) break;
      done += static_cast<unsigned>(r);
    }
  }

  // `total` datagrams at `rate`/s; returns when the last one is sent.
  void Paced(uint64_t total, uint64_t rate) {
    const uint64_t start = NowMicros();
    const auto due = [&](uint64_t k) { return start + k * 1000000u / rate; };
    for (uint64_t i = 0; i < total;) {
      const uint64_t now = NowMicros();
      if (due(i) > now + 200) {
        std::this_thread::sleep_for(std::chrono::microseconds(due(i) - now - 100));
        continue;
      }
      uint64_t n = 0;
      while (i + n < total && due(i + n) <= now + 200) ++n;
      while (n > 0) {
        const uint64_t k = std::min(n, batch_);
        Send(k);
        i += k;
        n -= k;
      }
    }
  }

 private:
  const Layout& layout_;
  const uint64_t batch_;
  std::vector<int> fds_;
  uint64_t seq_ = 0;
  uint64_t turn_ = 0;
};

// Waits until `done()` holds or nothing changed in `count()` for `quiet`
// (at most `limit`).
template <typename Done, typename Count>
void WaitSettled(Done done, Count count, std::chrono::milliseconds quiet, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  uint64_t last = count();
  auto changed = std::chrono::steady_clock::now();
  while (!done() && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const uint64_t now = count();
    if (now != last) {
      last = now;
      changed = std::chrono::steady_clock::now();
    } else if (std::chrono::steady_clock::now() - changed > quiet) {
      return;
    }
  }
}

// Starts `sh -c command` with "{pid}" replaced by `pid`.
pid_t StartDuring(std::string command, pid_t pid) {
  for (size_t at; (at = command.find("{pid}")) != std::string::npos;) command.replace(at, 5, std::to_string(pid));
  const pid_t child = ::fork();
  if (child == 0) {
    ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
    std::_Exit(127);
  }
  return child;
}

}  // namespace

int main(int argc, char** argv) {
  std::string job, password, label = "system", during;
  pid_t pid = 0;
  int udp_port = 0, mqtt_port = 0, seconds = 5;
  uint64_t rate = 0, batch = 4;
  bool header = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const bool has = i + 1 < argc;
    if (a == "--header") {
      header = true;
    } else if (a == "--job" && has) {
      job = argv[++i];
    } else if (a == "--pid" && has) {
      pid = std::atoi(argv[++i]);
    } else if (a == "--udp-port" && has) {
      udp_port = std::atoi(argv[++i]);
    } else if (a == "--mqtt-port" && has) {
      mqtt_port = std::atoi(argv[++i]);
    } else if (a == "--password" && has) {
      password = argv[++i];
    } else if (a == "--rate" && has) {
      rate = std::strtoull(argv[++i], nullptr, 10);
    } else if (a == "--seconds" && has) {
      seconds = std::atoi(argv[++i]);
    } else if (a == "--label" && has) {
      label = argv[++i];
    } else if (a == "--during" && has) {
      during = argv[++i];
    } else if (a == "--batch" && has) {
      batch = std::max<uint64_t>(1, std::strtoull(argv[++i], nullptr, 10));
    } else {
      std::fprintf(stderr, "peer_load: unknown argument %s\n", a.c_str());
      return 2;
    }
  }
  if (header) {
    std::printf("%-10s %8s %9s %9s %7s %7s %9s %9s %9s %9s %8s %8s %6s\n", "system", "rate/s", "sent", "delivered",
                "loss%", "drops", "cpu us/dg", "us/deliv", "p50 ms", "p99 ms", "idle MB", "peak MB", "load");
    return 0;
  }
  Layout layout;
  int devices = 0;
  std::string project;
  if (!ReadLayout(job, &layout, &devices, &project) || pid <= 0 || udp_port <= 0 || mqtt_port <= 0 || rate == 0 ||
      seconds <= 0) {
    std::fprintf(stderr,
                 "usage: peer_load --job <job.json> --pid <pid> --udp-port <port> --mqtt-port <port> --password <pw> "
                 "--rate <n> [--seconds 5] [--label name] [--batch 4] [--header]\n");
    return 2;
  }
  PinTo(1);
  prctl(PR_SET_TIMERSLACK, 1UL);
  logger::SetLevel(logger::WarnLevel);

  Collector col;
  mq::MQTTConfig mc;
  mc.Host = "127.0.0.1";
  mc.Port = mqtt_port;
  mc.Username = "admin";
  mc.Password = password;
  auto reader = mq::NewMQTTClient(mc);
  if (!reader.ok()) {
    std::fprintf(stderr, "peer_load: subscriber: %s\n", reader.status().message().c_str());
    return 1;
  }
  if (auto st = reader->mq->Consume(
          core::Context(), {"data", project, "#"}, -1,
          [&](const std::string&, const std::vector<std::string>&, std::string_view body) { col.Take(body); });
      !st.ok()) {
    std::fprintf(stderr, "peer_load: subscribe: %s\n", st.message().c_str());
    return 1;
  }

  Sender sender(layout, devices, udp_port, batch);
  // Ready: a first message back (the system has started, parsed and published).
  for (int i = 0; i < 3600 && col.any.load() == 0; ++i) {
    sender.Send(1);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (col.any.load() == 0) {
    std::fprintf(stderr, "peer_load: %s: no message came back in 180 s\n", label.c_str());
    return 1;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const uint64_t idle_kib = StatusKiB(pid, "VmRSS");

  // Warm-up, not counted.
  const uint64_t warm_rate = std::min<uint64_t>(rate, 2000);
  col.Reset(sender.next_seq());
  sender.Paced(warm_rate * 2, warm_rate);
  WaitSettled([&] { return col.delivered.load() >= warm_rate * 2; }, [&] { return col.delivered.load(); },
              std::chrono::milliseconds(1000), std::chrono::seconds(10));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));

  const uint64_t total = rate * static_cast<uint64_t>(seconds);
  col.Reset(sender.next_seq());
  const uint64_t drops0 = SocketDrops(udp_port);
  const uint64_t cpu0 = CpuMicros(pid);
  const pid_t during_pid = during.empty() ? -1 : StartDuring(during, pid);
  sender.Paced(total, rate);
  WaitSettled([&] { return col.delivered.load() >= total; }, [&] { return col.delivered.load(); },
              std::chrono::milliseconds(2000), std::chrono::seconds(60));
  const uint64_t cpu = CpuMicros(pid) - cpu0;
  const uint64_t drops = SocketDrops(udp_port) - drops0;
  const uint64_t peak_kib = StatusKiB(pid, "VmHWM");
  if (during_pid > 0) ::waitpid(during_pid, nullptr, 0);

  std::vector<uint32_t> lat;
  {
    std::lock_guard lk(col.mu);
    lat = col.latencies;
  }
  std::sort(lat.begin(), lat.end());
  const auto pct = [&](double p) {
    return lat.empty() ? 0.0
                       : lat[std::min(lat.size() - 1, static_cast<size_t>(p * static_cast<double>(lat.size())))] / 1e3;
  };
  const uint64_t got = std::min(total, col.delivered.load());
  double load = 0;
  if (std::FILE* f = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(f, "%lf", &load) != 1) load = 0;
    std::fclose(f);
  }
  std::printf("%-10s %8llu %9llu %9llu %7.2f %7llu %9.1f %9.1f %9.2f %9.2f %8.1f %8.1f %6.1f\n", label.c_str(),
              static_cast<unsigned long long>(rate), static_cast<unsigned long long>(total),
              static_cast<unsigned long long>(got),
              100.0 * static_cast<double>(total - got) / static_cast<double>(total),
              static_cast<unsigned long long>(drops), static_cast<double>(cpu) / static_cast<double>(total),
              static_cast<double>(cpu) / static_cast<double>(std::max<uint64_t>(1, got)), pct(0.5), pct(0.99),
              static_cast<double>(idle_kib) / 1024.0, static_cast<double>(peak_kib) / 1024.0, load);
  std::fflush(stdout);
  if (reader->close) reader->close();
  return 0;
}
