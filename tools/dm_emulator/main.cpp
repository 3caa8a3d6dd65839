// dm-emulator: a local stand-in for the platform's driver manager.
//
//   dm-emulator [--listen 127.0.0.1:9090] [--config instance.json] [--health SERVING]
//               [--tls-cert server.pem --tls-key server.key [--tls-client-ca ca.pem]]
//
// With --tls-cert and --tls-key it serves over TLS; with --tls-client-ca it
// also requires a client certificate signed by that CA.
//
// Serves the driver's streams and calls, prints what happens (one line per
// event), sends the start request from --config each time the driver's seven
// streams are up, and reads commands from standard input:
//   schema | start [file] | run <table> <device> <serialNo> <command-json> | streams | quit
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iostream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "dm_emulator/emulator.h"

namespace {

std::mutex outMu;
void Print(const std::string& line) {
  std::lock_guard lk(outMu);
  std::cout << "[dm] " << line << std::endl;
}

std::string ReadFile(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// The start configuration: a JSON file in which a string "@file:<path>"
// (relative to the file's folder) stands for the contents of that file, so
// scripts can be kept as .js files next to it.
std::string ReadConfig(const std::string& path) {
  const std::string dir = path.find('/') == std::string::npos ? "." : path.substr(0, path.rfind('/'));
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(ReadFile(path));
  } catch (const std::exception&) {
    return ReadFile(path);  // sent as it is: the driver answers with the decoder's error
  }
  std::function<void(nlohmann::json&)> expand = [&](nlohmann::json& j) {
    if (j.is_string()) {
      const std::string s = j.get<std::string>();
      if (s.rfind("@file:", 0) == 0) j = ReadFile(dir + "/" + s.substr(6));
    } else if (j.is_structured()) {
      for (auto& e : j) expand(e);
    }
  };
  expand(doc);
  return doc.dump();
}

int HealthOf(const std::string& s) {
  if (s == "UNKNOWN") return 0;
  if (s == "NOT_SERVING") return 2;
  if (s == "SERVICE_UNKNOWN") return 3;
  return 1;
}

}  // namespace

constexpr const char* kUsage =
    "usage: dm-emulator [--listen host:port] [--config file] [--health STATUS]\n"
    "                   [--tls-cert FILE --tls-key FILE [--tls-client-ca FILE]]\n"
    "  --listen  address to serve the driver manager's protocol on (default 127.0.0.1:9090)\n"
    "  --config  instance configuration sent as the start request whenever the driver's seven\n"
    "            streams are up; a string \"@file:NAME\" in it stands for the contents of NAME\n"
    "  --health  the health check's answer: SERVING (default), NOT_SERVING, SERVICE_UNKNOWN, UNKNOWN\n"
    "  --tls-cert, --tls-key  serve TLS with this certificate and key (PEM files)\n"
    "  --tls-client-ca        ask every client for a certificate signed by this CA\n"
    "Commands on standard input:\n"
    "  schema                                  ask for the driver's schema\n"
    "  start [file]                            send a start request (default: --config)\n"
    "  run <table> <device> <serialNo> <json>  send a command\n"
    "  streams                                 print how many request streams are open\n"
    "  quit                                    stop\n";

int main(int argc, char** argv) {
  std::string listen = "127.0.0.1:9090", config, health = "SERVING";
  dm::ServerTls tls;
  for (int i = 1; i < argc; i += 2) {
    const std::string k = argv[i];
    if (k == "--help" || k == "-h") {
      std::cout << kUsage;
      return 0;
    }
    if (i + 1 >= argc || (k != "--listen" && k != "--config" && k != "--health" && k != "--tls-cert" &&
                          k != "--tls-key" && k != "--tls-client-ca")) {
      std::cerr << (i + 1 >= argc && k.rfind("--", 0) == 0 ? "dm-emulator: " + k + " needs a value\n"
                                                           : "dm-emulator: unknown option " + k + "\n")
                << kUsage;
      return 2;
    }
    if (k == "--listen")
      listen = argv[i + 1];
    else if (k == "--config")
      config = argv[i + 1];
    else if (k == "--health")
      health = argv[i + 1];
    else if (k == "--tls-cert")
      tls.cert = argv[i + 1];
    else if (k == "--tls-key")
      tls.key = argv[i + 1];
    else
      tls.client_ca = argv[i + 1];
  }
  const std::string known_health[] = {"SERVING", "NOT_SERVING", "SERVICE_UNKNOWN", "UNKNOWN"};
  if (std::find(std::begin(known_health), std::end(known_health), health) == std::end(known_health)) {
    std::cerr << "dm-emulator: unknown health status " << health << "\n" << kUsage;
    return 2;
  }
  if (tls.cert.empty() != tls.key.empty()) {
    std::cerr << "dm-emulator: --tls-cert and --tls-key go together\n";
    return 2;
  }
  auto emu = dm::Emulator::Start(listen, tls.cert.empty() ? nullptr : &tls);
  if (!emu.ok()) {
    std::cerr << emu.status().message() << "\n";
    return 1;
  }
  dm::Emulator& e = **emu;
  e.on_event = Print;
  e.SetHealth(HealthOf(health));
  Print("listening on " + listen + (tls.cert.empty() ? "" : " (TLS)"));

  std::atomic<bool> done{false};
  // Sends the start request whenever the driver has (re)opened all streams.
  std::thread starter([&] {
    bool up = false;
    while (!done) {
      const bool now = e.WaitStreams(7, std::chrono::milliseconds(200));
      if (now && !up && !config.empty()) {
        auto id = e.StartDriver(ReadConfig(config));
        Print(id.ok() ? "start request sent: " + *id : "start request failed: " + id.status().message());
      }
      up = now;
      // While the streams are up the wait returns at once: look again later
      // instead of turning round on a core.
      if (up) std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  });

  std::string line;
  while (std::getline(std::cin, line)) {
    std::istringstream in(line);
    std::string cmd;
    in >> cmd;
    core::Result<std::string> id = core::Error("unknown command");
    if (cmd == "quit") break;
    if (cmd.empty()) continue;
    if (cmd == "streams") {
      Print("open streams: " + std::to_string(e.OpenStreams()));
      continue;
    }
    if (cmd == "schema") id = e.Schema();
    if (cmd == "start") {
      std::string file;
      in >> file;
      id = e.StartDriver(ReadConfig(file.empty() ? config : file));
    }
    if (cmd == "run") {
      std::string table, device, serial, rest;
      in >> table >> device >> serial;
      std::getline(in, rest);
      id = e.Run(table, device, serial, rest);
    }
    Print(id.ok() ? cmd + " request sent: " + *id : cmd + ": " + id.status().message());
  }
  // Without a terminal on standard input (the demo), serve until killed.
  if (!std::cin.good() && !isatty(0)) {
    for (;;) pause();
  }
  done = true;
  starter.join();
  e.Stop();
  return 0;
}
