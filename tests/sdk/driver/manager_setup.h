// What the driver-manager client tests share: the in-process manager
// emulator on a loopback port, and a client configuration that points at it.
//
// Thread-safety: functions only.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "core/duration.h"
#include "dm_emulator/emulator.h"
#include "sdk/driver/config.h"

namespace testsupport {

// A started emulator; a failure to start fails the running test (and
// yields nullptr).
inline std::unique_ptr<dm::Emulator> StartManager() {
  auto e = dm::Emulator::Start("127.0.0.1:0");
  EXPECT_TRUE(e.ok()) << e.status().message();
  return e.ok() ? std::move(*e) : nullptr;
}

// Service s1 of project p1, driver d1 "驱动", talking to the manager on
// `port`: `pace` between health requests (and between attempts to
// connect), each request given `healthRequestTime`, three retries, 10 s per
// call, 100 MiB per message.
inline sdk::Config ManagerClientConfig(int port, core::Duration pace, core::Duration healthRequestTime) {
  sdk::Config cfg;
  cfg.ServiceID = "s1";
  cfg.Project = "p1";
  cfg.Driver = {"d1", "驱动"};
  cfg.DriverGrpc.Host = "127.0.0.1";
  cfg.DriverGrpc.Port = port;
  cfg.DriverGrpc.WaitTime = pace;
  cfg.DriverGrpc.Timeout = std::chrono::seconds(10);
  cfg.DriverGrpc.Limit = 100;
  cfg.DriverGrpc.Health = {healthRequestTime, 3};
  return cfg;
}

}  // namespace testsupport
