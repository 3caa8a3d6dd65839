// udp-driver-script: runs a device table's scripts the way the driver runs
// them, without a broker, a driver manager or a device.
//
//   udp-driver-script parse --config instance.json (--hex HEX... | --hex-file FILE | --pcap FILE [--port N])
//       [--script parse.js] [--project ID] [--from HOST:PORT] [--time MS] [--timeout-ms N] [--debug]
//       [--golden | --golden-file FILE] [--update]
//   udp-driver-script command --config instance.json --device ID [--table ID]
//       (--command FILE | --command-json JSON) [--serial NO] [--script command.js] [--timeout-ms N]
//
// Exit status: 0 done (golden output matched), 1 golden output differs or is
// missing or the command failed, 2 bad command line, unreadable input or a configuration or script
// that cannot be loaded.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "script_runner/diff.h"
#include "script_runner/hex.h"
#include "script_runner/pcap.h"
#include "script_runner/runner.h"

namespace {

constexpr const char* kUsage =
    "usage:\n"
    "  udp-driver-script parse --config instance.json (--hex HEX... | --hex-file FILE | --pcap FILE [--port N])\n"
    "      [--script parse.js] [--project ID] [--from HOST:PORT] [--time MS] [--timeout-ms N] [--debug]\n"
    "      [--golden | --golden-file FILE] [--update]\n"
    "  udp-driver-script command --config instance.json --device ID [--table ID]\n"
    "      (--command FILE | --command-json JSON) [--serial NO] [--script command.js] [--timeout-ms N]\n";

// For a wrong command line: prints the reason, if there is one, then the usage text, and returns
// exit status 2 for the caller to pass on.
int Usage(const std::string& why) {
  if (!why.empty()) std::cerr << "udp-driver-script: " << why << "\n";
  std::cerr << kUsage;
  return 2;
}

// Same exit status as Usage but without the usage text, for failures beyond the shape of the
// command line, such as an unreadable file.
int Fail(const std::string& why) {
  std::cerr << "udp-driver-script: " << why << "\n";
  return 2;
}

// Binary mode keeps capture bytes and line ends as they are. Nothing is returned when the file
// cannot be opened; an empty file gives an empty string.
std::optional<std::string> ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return std::nullopt;
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Drops one '\r' at the end of a line, so text with CRLF and with LF line ends compares equal. A
// final newline adds no empty line: "a\r\nb\n" gives "a" and "b".
std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) {
    if (!l.empty() && l.back() == '\r') l.pop_back();
    lines.push_back(l);
  }
  return lines;
}

// The command line as ParseArgs read it. Where no default is set, an empty string stands for an
// option that was not given. Both modes share the struct, so options of the other mode are
// accepted and ignored.
struct Args {
  std::string mode;
  std::string config, script, project = "default", from, hexFile, pcap, goldenFile;
  std::vector<std::string> hex;
  std::optional<int64_t> time;
  int port = 0;
  bool debug = false, golden = false, update = false;
  // command mode
  std::string device, table, commandFile, commandJson, serial = "1";
  std::optional<int64_t> timeoutMs;  // default: 1 s per datagram, 10 s per command
};

// Takes the whole string or fails: stoll would read "12x" as 12, so used is compared with the
// length. On a false return *out may already hold such a partial number.
bool ToInt(const std::string& s, int64_t* out) {
  try {
    size_t used = 0;
    *out = std::stoll(s, &used);
    return used == s.size();
  } catch (const std::exception&) {
    return false;
  }
}

// Fills `a`; an error text for a bad command line.
std::string ParseArgs(int argc, char** argv, Args* a) {
  if (argc < 2) return "no mode given";
  a->mode = argv[1];
  if (a->mode != "parse" && a->mode != "command") return "unknown mode '" + a->mode + "'";
  for (int i = 2; i < argc; ++i) {
    const std::string k = argv[i];
    auto value = [&](std::string* into) -> bool {
      if (i + 1 >= argc) return false;
      *into = argv[++i];
      return true;
    };
    std::string v;
    int64_t n = 0;
    // Options without a value have to be tested before value(&v) below, which consumes the next
    // argument whatever k is. The branches after it find their value in v.
    if (k == "--debug") {
      a->debug = true;
    } else if (k == "--golden") {
      a->golden = true;
    } else if (k == "--update") {
      a->update = true;
    } else if (!value(&v)) {
      return k.rfind("--", 0) == 0 ? k + " needs a value" : "unexpected argument '" + k + "'";
    } else if (k == "--config") {
      a->config = v;
    } else if (k == "--script") {
      a->script = v;
    } else if (k == "--project") {
      a->project = v;
    } else if (k == "--from") {
      a->from = v;
    } else if (k == "--hex") {
      a->hex.push_back(v);
      // Further bare values belong to --hex too: --hex 0102 0304
      while (i + 1 < argc && argv[i + 1][0] != '-') a->hex.push_back(argv[++i]);
    } else if (k == "--hex-file") {
      a->hexFile = v;
    } else if (k == "--pcap") {
      a->pcap = v;
    } else if (k == "--port") {
      // The range is checked on the 64-bit n before it is narrowed to int. 0 is refused because a
      // port of 0 means no filter in RunParseMode.
      if (!ToInt(v, &n) || n <= 0 || n > 65535) return "--port needs a UDP port";
      a->port = static_cast<int>(n);
    } else if (k == "--time") {
      if (!ToInt(v, &n)) return "--time needs milliseconds since 1970";
      a->time = n;
    } else if (k == "--golden-file") {
      a->goldenFile = v;
      a->golden = true;
    } else if (k == "--device") {
      a->device = v;
    } else if (k == "--table") {
      a->table = v;
    } else if (k == "--command") {
      a->commandFile = v;
    } else if (k == "--command-json") {
      a->commandJson = v;
    } else if (k == "--serial") {
      a->serial = v;
    } else if (k == "--timeout-ms") {
      if (!ToInt(v, &n) || n <= 0) return "--timeout-ms needs a positive number";
      a->timeoutMs = n;
    } else {
      return "unknown option '" + k + "'";
    }
  }
  // Only what both modes need is checked here; RunCommandMode and RunParseMode check their own
  // options.
  if (a->config.empty()) return "--config is required";
  return "";
}

// Fills CommandOptions from the arguments and the named files, then runs one command and prints
// its lines as they come. Returns 1 when RunCommand reports an error and 2 for bad options or
// unreadable files.
int RunCommandMode(const Args& a, const std::string& instance) {
  if (a.device.empty()) return Usage("--device is required");
  // Equal means that both are missing or both are given.
  if (a.commandFile.empty() == a.commandJson.empty()) return Usage("give one of --command and --command-json");
  scriptrunner::CommandOptions o;
  o.table = a.table;
  o.device = a.device;
  o.serialNo = a.serial;
  o.timeout = std::chrono::milliseconds(a.timeoutMs.value_or(10000));
  o.level = a.debug ? logger::DebugLevel : logger::InfoLevel;
  if (!a.commandFile.empty()) {
    auto c = ReadFile(a.commandFile);
    if (!c) return Fail("cannot read " + a.commandFile);
    o.commandJson = *c;
  } else {
    o.commandJson = a.commandJson;
  }
  if (!a.script.empty()) {
    auto s = ReadFile(a.script);
    if (!s) return Fail("cannot read " + a.script);
    o.script = *s;
  }
  auto st = scriptrunner::RunCommand(instance, o, [](const std::string& line) { std::cout << line << "\n"; });
  std::cout.flush();
  if (!st.ok()) {
    std::cout << "failed: " << st.message() << "\n";
    return 1;
  }
  return 0;
}

// Feeds the datagrams of one input through a ParseRun in order. Without a golden file the lines go
// straight to standard output; with one they are gathered, and then either written to it or
// compared with it.
int RunParseMode(const Args& a, const std::string& instance) {
  // Counts kinds of input, not values: --hex 01 02 is one input with two datagrams.
  const int inputs = (a.hex.empty() ? 0 : 1) + (a.hexFile.empty() ? 0 : 1) + (a.pcap.empty() ? 0 : 1);
  if (inputs != 1) return Usage("give exactly one of --hex, --hex-file and --pcap");
  std::string golden = a.goldenFile;
  // --update alone is enough to choose a golden file. Its name comes from the input, such as
  // cap.pcap.expected for cap.pcap; --hex has no file to name it after.
  if ((a.golden || a.update) && golden.empty()) {
    if (!a.hex.empty()) return Usage("--golden with --hex needs --golden-file");
    golden = (a.pcap.empty() ? a.hexFile : a.pcap) + ".expected";
  }

  scriptrunner::ParseOptions o;
  o.project = a.project;
  o.level = a.debug ? logger::DebugLevel : logger::InfoLevel;
  o.time = a.time;
  if (a.timeoutMs) o.timeout = std::chrono::milliseconds(*a.timeoutMs);
  // A golden run must print the same bytes every time: records without a
  // time get a fixed one unless the caller chose another.
  if (!golden.empty() && !o.time) o.time = 1700000000000;
  if (!a.from.empty()) o.replyAddress = a.from;
  if (!a.script.empty()) {
    auto s = ReadFile(a.script);
    if (!s) return Fail("cannot read " + a.script);
    o.script = *s;
  }

  const bool collect = !golden.empty();
  std::vector<std::string> lines;
  // Holds lines and collect by reference, so both are declared before run and outlive it.
  auto out = [&](const std::string& line) {
    if (collect) {
      // A message over several lines is compared line by line, as the file holds it.
      for (std::string& l : SplitLines(line)) lines.push_back(std::move(l));
    } else {
      std::cout << line << "\n";
    }
  };
  auto run = scriptrunner::ParseRun::New(instance, o, out);
  if (!run.ok()) return Fail(run.status().message());

  if (!a.pcap.empty()) {
    auto file = ReadFile(a.pcap);
    if (!file) return Fail("cannot read " + a.pcap);
    auto cap =
        scriptrunner::ReadPcap(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(file->data()), file->size()));
    if (!cap.ok()) return Fail(a.pcap + ": " + cap.status().message());
    for (const std::string& note : cap->notes) std::cerr << a.pcap << ": skipped " << note << "\n";
    std::optional<service::UdpAddress> fixedFrom;
    // With --from, the run's default sender replaces the source address of the packets; otherwise
    // a packet keeps the address and port from the capture.
    if (!a.from.empty()) fixedFrom = (*run)->defaultSender();
    for (const auto& d : cap->datagrams) {
      if (a.port != 0 && d.dstPort != a.port) continue;
      service::UdpAddress from;
      if (fixedFrom) {
        from = *fixedFrom;
      } else {
        auto src = service::ResolveUdp(d.srcIp, d.srcPort);
        if (!src.ok()) return Fail(src.status().message());
        from = *src;
      }
      (*run)->Datagram("packet " + std::to_string(d.packet), from, d.payload);
    }
  } else {
    std::vector<std::vector<uint8_t>> datagrams;
    if (!a.hexFile.empty()) {
      auto text = ReadFile(a.hexFile);
      if (!text) return Fail("cannot read " + a.hexFile);
      auto parsed = scriptrunner::ParseHexLines(*text);
      if (!parsed.ok()) return Fail(a.hexFile + ": " + parsed.status().message());
      datagrams = std::move(*parsed);
    } else {
      // All values are parsed before any datagram is run, so a bad one late in the list stops the
      // run before the earlier ones are processed.
      for (const std::string& h : a.hex) {
        auto bytes = scriptrunner::ParseHex(h);
        if (!bytes.ok()) return Fail("--hex " + h + ": " + bytes.status().message());
        datagrams.push_back(std::move(*bytes));
      }
    }
    for (size_t i = 0; i < datagrams.size(); ++i) {
      (*run)->Datagram("datagram " + std::to_string(i + 1), (*run)->defaultSender(), datagrams[i]);
    }
  }
  // Destroys the ParseRun before lines is read, so that anything it may still emit on the way out
  // is already in lines.
  run->reset();
  if (!collect) return 0;

  // Comes before the golden file is read, since it may not exist yet; nothing is compared on this
  // path.
  if (a.update) {
    std::ofstream f(golden, std::ios::binary | std::ios::trunc);
    for (const std::string& l : lines) f << l << "\n";
    if (!f) return Fail("cannot write " + golden);
    std::cerr << "wrote " << lines.size() << " lines to " << golden << "\n";
    return 0;
  }
  auto expected = ReadFile(golden);
  if (!expected) {
    std::cout << "no expected output in " << golden << " (write it with --update)\n";
    return 1;
  }
  // Both sides have been through SplitLines, so a golden file saved with CRLF line ends still
  // matches.
  const auto diff = scriptrunner::DiffLines(SplitLines(*expected), lines);
  if (diff.empty()) {
    std::cerr << "output matches " << golden << " (" << lines.size() << " lines)\n";
    return 0;
  }
  std::cout << "--- " << golden << " (expected)\n+++ output\n";
  for (const std::string& l : diff) std::cout << l << "\n";
  return 1;
}

}  // namespace

// Answers help, parses the arguments, loads the instance once and hands it to the chosen mode,
// whose return value becomes the exit status.
int main(int argc, char** argv) {
  Args a;
  // A request for help, anywhere on the line, is answered on standard output.
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::cout << kUsage;
      return 0;
    }
  }
  if (std::string why = ParseArgs(argc, argv, &a); !why.empty()) return Usage(why);
  // With --script the configuration's own script of that mode is not read.
  const std::string replaced = a.script.empty() ? "" : (a.mode == "command" ? "commandHandler" : "parseHandler");
  auto instance = scriptrunner::LoadInstance(a.config, replaced);
  if (!instance.ok()) return Fail(instance.status().message());
  return a.mode == "command" ? RunCommandMode(a, *instance) : RunParseMode(a, *instance);
}
