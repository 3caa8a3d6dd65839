// What the end-to-end tests of the driver binary share: the configuration
// every run starts from, the test broker's mq section, and an instance of one
// table with one device.
//
// Thread-safety: stateless functions.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "support/process.h"

namespace testsupport {

// config.yaml for the driver binary: service s1, project p1, driver d1, the
// datagrams on `udp` (`server_extra` adds keys to the server section, each
// after ", "), `mq` (the mq section, ending in a newline), and the manager at
// 127.0.0.1:`manager`, retried every 200ms.
inline std::string DriverConfig(int udp, int manager, const std::string& mq, const std::string& server_extra = "") {
  return "serviceId: s1\nproject: p1\ndriver: {id: d1, name: n1}\n"
         "server: {port: " +
         std::to_string(udp) + server_extra + "}\n" + mq +
         "driverGrpc: {host: 127.0.0.1, port: " + std::to_string(manager) + ", waitTime: 200ms}\n";
}

// The mq section for the test's mosquitto.
inline std::string MqttSection() {
  return "mq:\n  mqtt:\n    host: 127.0.0.1\n    port: " + std::to_string(MqttPort()) +
         "\n    username: admin\n    password: \"" + MqttPassword() + "\"\n";
}

// Table t1 (tag v) with device dev-1 (custom id A1); the parse script puts a
// datagram's first byte into v. With `device_port`, the device is at
// 127.0.0.1:`device_port` and the command script sends it the command's name.
inline nlohmann::json OneDeviceInstance(std::optional<int> device_port = std::nullopt) {
  nlohmann::json scripts = {{"parseHandler", "function handler(c, d) { return [{id: 'A1', values: {v: d[0]}}]; }"}};
  nlohmann::json device = {{"customID", "A1"}};
  if (device_port) {
    scripts["commandHandler"] = "function handler(c, s, t, id, ip, port, cmd) { return Buffer.from(cmd.name); }";
    device["host"] = "127.0.0.1";
    device["port"] = *device_port;
  }
  return {{"device", {{"settings", scripts}}},
          {"tables",
           {{{"id", "t1"},
             {"device", {{"tags", {{{"id", "v"}}}}}},
             {"devices", {{{"id", "dev-1"}, {"device", {{"settings", device}}}}}}}}}};
}

}  // namespace testsupport
