// A mosquitto of one test's own: a child of the test on a free loopback port
// (the same port across restarts), for tests that stop and start the broker
// without touching the one every other test shares. Without users it admits
// anyone; with users, only them (a password file the running broker rereads
// on Allow()).
//
// Thread-safety: driven by one test thread.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/process.h"
#include "support/wait.h"

namespace testsupport {

class TestBroker {
 public:
  using Users = std::map<std::string, std::string>;  // user -> password

  // `extra` lines go into the broker's configuration as they are.
  explicit TestBroker(std::vector<std::string> extra = {});
  ~TestBroker();
  TestBroker(const TestBroker&) = delete;
  TestBroker& operator=(const TestBroker&) = delete;

  int port() const { return port_; }
  // Starts the broker and waits until it accepts connections; fails with
  // its output when it does not within 10 s. Users as for Allow(); empty:
  // anyone.
  testing::AssertionResult Start(const Users& users = {});
  // Admits exactly `users` from now on (a broker started with users only).
  testing::AssertionResult Allow(const Users& users);
  // Stops the broker (SIGTERM, bounded wait); nothing when not running.
  void Stop();
  // Ends the broker at once (SIGKILL): whatever it held in memory is gone.
  void Kill();

 private:
  testing::AssertionResult WriteUsers(const Users& users);

  TempDir dir_;
  int port_;
  std::vector<std::string> extra_;
  std::unique_ptr<Process> proc_;
};

}  // namespace testsupport
