// Start of a large configuration: a generated start request with many devices
// and tags, run through the same start path as the driver's.
//
//   start_load [--devices N] [--tags N] [--tables N] [--starts N]
//       runs the start in this process: the SDK's start preparation (its
//       reading of the configuration, the device-table caches, the group),
//       then the driver's Start (decode, merge, device registry, command
//       scripts, timer sets, UDP server on a free port) through the start
//       handler, with an App that keeps what it is given.
//   start_load --process <udp-driver> <mqtt-port> <mqtt-password> [options]
//       starts the udp-driver binary against the driver-manager emulator of
//       this process and sends it the start request over gRPC; the figures
//       are the child's (VmHWM, VmRSS from /proc/<pid>/status).
//   start_load --write <file> [options]   writes the generated request.
//   start_load --read [--full] [options]
//       times the SDK's own read of the configuration (the device lists of
//       its tables) alone, in this process; --full: its full read, the one
//       that builds the tables' tree, which the quick read falls back to.
//
// Prints per start: wall time from request to reply, peak resident memory
// (ru_maxrss / VmHWM) and resident memory after the start (VmRSS).
//
// The generated configuration is deterministic: a few tables, each with its
// own tag list (scaling, rounding, multiplier and range rules in a realistic
// mix) and commands; every device lists the tags of its table again, as the
// platform sends them; one device in fifty overrides one tag (another
// rounding) and one in a hundred adds a tag of its own. Device settings carry
// custom id, host and port.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "dm_emulator/emulator.h"
#include "driver/driver.pb.h"
#include "logger/logger.h"
#include "sdk/driver/caches.h"
#include "sdk/driver/config.h"
#include "sdk/driver/decode.h"
#include "sdk/driver/handlers.h"
#include "sdk/driver/quick_read.h"
#include "service/fakes.h"
#include "service/udp_driver.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct Options {
  int devices = 10000;
  int tags = 100;
  int tables = 4;
  int starts = 1;
};

// A small deterministic generator (64-bit LCG).
struct Rng {
  uint64_t s = 0x2545F4914F6CDD1DULL;
  uint32_t Next() {
    s = s * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<uint32_t>(s >> 33);
  }
  int Below(int n) { return static_cast<int>(Next() % static_cast<uint32_t>(n)); }
};

std::string TagJson(Rng& rng, int table, int i, int fixedOverride) {
  std::ostringstream o;
  static const char* kNames[] = {"温度", "湿度", "压力", "流量", "电压", "电流", "功率", "液位"};
  o << "{\"id\":\"tag" << i << "\",\"name\":\"" << kNames[i % 8] << "传感器" << table << "-" << i << "\"";
  const int kind = i % 10;
  if (kind < 3) {
    o << ",\"tagValue\":{\"minValue\":0,\"maxValue\":" << (100 + rng.Below(900)) << ",\"minRaw\":0,\"maxRaw\":4095}";
  }
  if (fixedOverride >= 0) {
    o << ",\"fixed\":" << fixedOverride;
  } else if (kind < 6) {
    o << ",\"fixed\":" << (kind % 3);
  }
  if (kind == 6) o << ",\"mod\":0.1";
  if (kind == 7 || kind == 8) {
    o << ",\"range\":{\"minValue\":-40,\"maxValue\":" << (80 + rng.Below(40))
      << ",\"active\":\"boundary\",\"invalidAction\":\"save\"}";
  }
  o << "}";
  return o.str();
}

std::string Generate(const Options& opt) {
  Rng rng;
  std::string out;
  out.reserve(static_cast<size_t>(opt.devices) * static_cast<size_t>(opt.tags) * 100 + (1u << 20));
  out +=
      "{\"id\":\"inst-large\",\"name\":\"大配置\",\"driverType\":\"udp\",\"groupId\":\"\","
      "\"device\":{\"settings\":{\"writeTimeout\":3000,\"localHost\":\"\",\"localPort\":0,"
      "\"parseHandler\":\"function handler(client, data) { return [{id: 'C1', values: {t0: data[0]}}]; }\","
      "\"commandHandler\":\"function handler(client, serialNo, table, id, ip, port, command) "
      "{ return Buffer.from([1, 2, 3]); }\",\"timers\":[]}},\"tables\":[";
  int device = 0;
  for (int t = 0; t < opt.tables; ++t) {
    std::vector<std::string> tags;
    for (int i = 0; i < opt.tags; ++i) tags.push_back(TagJson(rng, t, i, -1));
    if (t > 0) out += ",";
    out += "{\"id\":\"table-" + std::to_string(t) + "\",\"project\":\"proj-1\",\"device\":{\"tags\":[";
    for (int i = 0; i < opt.tags; ++i) out += (i ? "," : "") + tags[i];
    out +=
        "],\"commands\":[{\"id\":\"c1\",\"name\":\"开关\",\"ops\":[{\"index\":0,\"offset\":1,\"area\":\"hr\","
        "\"dataType\":\"int16\",\"single\":true,\"param\":\"\",\"value\":1}],\"params\":{\"mode\":\"auto\"}}],"
        "\"settings\":{\"localHost\":\"\",\"localPort\":0,\"commandHandler\":\"\",\"timers\":[]}},\"devices\":[";
    const int n = opt.devices / opt.tables + (t < opt.devices % opt.tables ? 1 : 0);
    for (int k = 0; k < n; ++k, ++device) {
      if (k > 0) out += ",";
      const std::string id = "dev-" + std::to_string(device);
      out += "{\"id\":\"" + id + "\",\"project\":\"proj-1\",\"modelId\":\"table-" + std::to_string(t) +
             "\",\"device\":{\"tags\":[";
      const int overridden = device % 50 == 7 ? rng.Below(opt.tags) : -1;
      for (int i = 0; i < opt.tags; ++i) {
        if (i) out += ",";
        out += i == overridden ? TagJson(rng, t, i, 3) : tags[i];
      }
      if (device % 100 == 3) out += ",{\"id\":\"extra\",\"name\":\"附加点\",\"fixed\":1}";
      out += "],\"commands\":[],\"settings\":{\"customID\":\"C" + std::to_string(device) +
             "\",\"host\":\"127.0.0.1\",\"port\":" + std::to_string(20000 + device % 40000) +
             ",\"localHost\":\"\",\"localPort\":0,\"timers\":[]}}}";
    }
    out += "]}";
  }
  out += "]}";
  return out;
}

long StatusKb(pid_t pid, const char* field) {
  std::ifstream in(pid == 0 ? std::string("/proc/self/status") : "/proc/" + std::to_string(pid) + "/status");
  std::string line;
  const size_t n = std::strlen(field);
  while (std::getline(in, line)) {
    if (line.compare(0, n, field) == 0 && line.size() > n && line[n] == ':') return std::atol(line.c_str() + n + 1);
  }
  return -1;
}

FILE* g_out = stdout;

// Fields of /proc/<pid>/stat, numbered as in proc(5) from 3 (the state) on.
std::vector<std::string> StatFields(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t close = stat.rfind(')');
  std::vector<std::string> fields(3);
  if (close == std::string::npos) return fields;
  std::istringstream words(stat.substr(close + 2));
  for (std::string f; words >> f;) fields.push_back(f);
  return fields;
}

// CPU seconds (user + system) the process has used so far.
double CpuSeconds(pid_t pid) {
  if (pid == 0) {
    rusage ru{};
    ::getrusage(RUSAGE_SELF, &ru);
    return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
  }
  const auto f = StatFields(pid);
  if (f.size() <= 15) return -1;
  return (std::atof(f[14].c_str()) + std::atof(f[15].c_str())) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Page faults served without I/O so far (each first touch of a fresh page):
// on virtual machines each costs microseconds, so they show in start times.
long MinorFaults(pid_t pid) {
  const auto f = StatFields(pid);
  return f.size() > 10 ? std::atol(f[10].c_str()) : -1;
}

double Mb(long kb) { return static_cast<double>(kb) / 1024.0; }

int InProcess(const Options& opt, const std::string& config) {
  sdk::Config cfg;
  cfg.Project = "proj-1";
  sdk::Cfg() = cfg;
  sdk::DeviceTables tables;
  service::testing_fakes::FakeApp app;
  auto driver = service::NewUDPDriver(0);
  const sdk::HandlerEnv env{app, *driver, cfg, tables};
  driver::StartRequest req;
  req.set_request("r1");
  req.set_config(config);
  std::fprintf(g_out, "before start: VmRSS %.0f MB\n", Mb(StatusKb(0, "VmRSS")));
  for (int s = 0; s < opt.starts; ++s) {
    const auto t0 = Clock::now();
    const double cpu0 = CpuSeconds(0);
    auto ctx = sdk::PrepareStart(env, req);
    if (!ctx.ok()) {
      std::fprintf(stderr, "start refused: %s\n", ctx.status().message().c_str());
      return 1;
    }
    const driver::StartResult reply = sdk::HandleStart(env, *ctx, req);
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    rusage ru{};
    ::getrusage(RUSAGE_SELF, &ru);
    std::fprintf(
        g_out, "start %d: %.2f s (CPU %.2f s), peak (ru_maxrss) %.0f MB, after start VmRSS %.0f MB, reply %s\n", s + 1,
        secs, CpuSeconds(0) - cpu0, Mb(ru.ru_maxrss), Mb(StatusKb(0, "VmRSS")), reply.message().c_str());
  }
  (void)driver->Stop(core::Context(), app);
  return 0;
}

int ReadOnly(const Options& opt, const std::string& config, bool full) {
  // The received message's text has room after it, as in the driver, so the
  // read needs no copy of it.
  std::string text;
  text.reserve(config.size() + 4096);
  text = config;
  for (int s = 0; s < opt.starts; ++s) {
    const auto t0 = Clock::now();
    const double cpu0 = CpuSeconds(0);
    const long faults0 = MinorFaults(::getpid());
    auto info = full ? sdk::FullReadStartRequest(text) : sdk::DecodeStartRequest(text, text.capacity());
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    if (!info.ok()) {
      std::fprintf(stderr, "read failed: %s\n", info.status().message().c_str());
      return 1;
    }
    size_t devices = 0;
    for (const auto& t : info->tables) devices += t.second.size();
    rusage ru{};
    ::getrusage(RUSAGE_SELF, &ru);
    std::printf("read %d: %.3f s (CPU %.3f s, %ld page faults), %zu tables, %zu devices, peak (ru_maxrss) %.0f MB\n",
                s + 1, secs, CpuSeconds(0) - cpu0, MinorFaults(::getpid()) - faults0, info->tables.size(), devices,
                Mb(ru.ru_maxrss));
  }
  return 0;
}

int Process(const Options& opt, const std::string& config, const char* binary, const char* mqttPort,
            const char* mqttPassword) {
  auto emu = dm::Emulator::Start("127.0.0.1:0");
  if (!emu.ok()) return 1;
  const std::string dir = "/tmp/start_load." + std::to_string(::getpid());
  ::mkdir(dir.c_str(), 0700);
  std::ofstream(dir + "/config.yaml") << "serviceId: bench\nproject: proj-1\ndriver: {id: d1, name: n1}\n"
                                      << "server: {port: 0}\n"
                                      << "mq:\n  mqtt: {host: 127.0.0.1, port: " << mqttPort
                                      << ", username: admin, password: \"" << mqttPassword << "\"}\n"
                                      << "driverGrpc: {host: 127.0.0.1, port: " << (*emu)->port()
                                      << ", waitTime: 200ms}\n";
  std::fflush(stdout);
  const pid_t pid = ::fork();
  if (pid == 0) {
    // The driver logs the whole configuration at info level: keep it off the terminal.
    if (std::freopen("/dev/null", "w", stdout) == nullptr) std::_Exit(126);
    ::setenv("CONFIG_PORT", "47219", 1);
    ::execl(binary, binary, "--config", dir.c_str(), static_cast<char*>(nullptr));
    std::_Exit(127);
  }
  int status = 1;
  if (!(*emu)->WaitStreams(7, 30s)) {
    std::fprintf(stderr, "driver did not connect\n");
  } else {
    std::printf("before start: VmRSS %.0f MB\n", Mb(StatusKb(pid, "VmRSS")));
    status = 0;
    for (int s = 0; s < opt.starts && status == 0; ++s) {
      const auto t0 = Clock::now();
      const double cpu0 = CpuSeconds(pid);
      const long faults0 = MinorFaults(pid);
      auto id = (*emu)->StartDriver(config);
      auto reply = id.ok() ? (*emu)->WaitReply(*id, 600s) : std::nullopt;
      const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
      if (!reply) {
        std::fprintf(stderr, "no reply to the start request\n");
        status = 1;
        break;
      }
      std::printf(
          "start %d: %.2f s (driver CPU %.2f s, %ld page faults), peak (VmHWM) %.0f MB, after start VmRSS %.0f MB, "
          "reply %s\n",
          s + 1, secs, CpuSeconds(pid) - cpu0, MinorFaults(pid) - faults0, Mb(StatusKb(pid, "VmHWM")),
          Mb(StatusKb(pid, "VmRSS")), reply->c_str());
    }
    std::this_thread::sleep_for(2s);
    std::printf("2 s later: VmRSS %.0f MB\n", Mb(StatusKb(pid, "VmRSS")));
  }
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  std::remove((dir + "/config.yaml").c_str());
  ::rmdir(dir.c_str());
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  Options opt;
  const char* binary = nullptr;
  const char* mqttPort = nullptr;
  const char* mqttPassword = nullptr;
  const char* writeTo = nullptr;
  bool readOnly = false;
  bool fullRead = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto next = [&]() -> const char* {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "%s needs a value\n", a.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--devices") {
      opt.devices = std::atoi(next());
    } else if (a == "--tags") {
      opt.tags = std::atoi(next());
    } else if (a == "--tables") {
      opt.tables = std::atoi(next());
    } else if (a == "--starts") {
      opt.starts = std::atoi(next());
    } else if (a == "--write") {
      writeTo = next();
    } else if (a == "--read") {
      readOnly = true;
    } else if (a == "--full") {
      fullRead = true;
    } else if (a == "--process" && i + 3 < argc) {
      binary = argv[++i];
      mqttPort = argv[++i];
      mqttPassword = argv[++i];
    } else {
      std::fprintf(stderr,
                   "usage: %s [--devices N] [--tags N] [--tables N] [--starts N] "
                   "[--process <udp-driver> <mqtt-port> <mqtt-password> | --write <file> | --read [--full]]\n",
                   argv[0]);
      return 2;
    }
  }
  if (opt.tables < 1 || opt.devices < 0 || opt.tags < 1 || opt.starts < 1) return 2;
  const auto g0 = Clock::now();
  const std::string config = Generate(opt);
  std::printf("configuration: %d devices x %d tags in %d tables, %.1f MB of JSON (generated in %.2f s)\n", opt.devices,
              opt.tags, opt.tables, static_cast<double>(config.size()) / 1e6,
              std::chrono::duration<double>(Clock::now() - g0).count());
  if (writeTo != nullptr) {
    std::ofstream(writeTo, std::ios::binary) << config;
    return 0;
  }
  if (readOnly) return ReadOnly(opt, config, fullRead);
  if (binary != nullptr) return Process(opt, config, binary, mqttPort, mqttPassword);
  // The driver logs the whole configuration at info level: the log goes to
  // /dev/null, the figures to the original standard output.
  std::fflush(stdout);
  const int report = ::dup(STDOUT_FILENO);
  const int null = ::open("/dev/null", O_WRONLY);
  ::dup2(null, STDOUT_FILENO);
  ::close(null);
  g_out = ::fdopen(report, "w");
  std::setvbuf(g_out, nullptr, _IOLBF, 0);
  logger::InitLogger(logger::Config{});
  return InProcess(opt, config);
}
