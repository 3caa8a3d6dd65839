/*
 * Runs a private mosquitto as a child process of the test. Start() writes a configuration into the
 * temporary directory, launches the broker and waits for its port; Allow() swaps the password file
 * and signals the running broker. A set proc_ means a broker was launched, and Stop() or Kill()
 * must clear it before another Start().
 */
#include "support/broker.h"

#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>

namespace testsupport {

TestBroker::TestBroker(std::vector<std::string> extra) : port_(FreeTcpPort()), extra_(std::move(extra)) {}

TestBroker::~TestBroker() { Stop(); }

testing::AssertionResult TestBroker::WriteUsers(const Users& users) {
  // mosquitto_passwd without -c needs an existing file. Beginning with an empty one also drops
  // users that are not in the map.
  const std::string file = dir_.Write("passwd.new", "");
  for (const auto& [user, password] : users) {
    const Exit e = Run({"/usr/bin/mosquitto_passwd", "-b", file, user, password}, {});
    if (e.code != 0) return testing::AssertionFailure() << "mosquitto_passwd failed: " << e.err;
  }
  // The rename replaces the file in one step, so a running broker does not read a half-written
  // list.
  if (std::rename(file.c_str(), (dir_.path() + "/passwd").c_str()) != 0) {
    return testing::AssertionFailure() << "cannot replace the password file";
  }
  return testing::AssertionSuccess();
}

testing::AssertionResult TestBroker::Start(const Users& users) {
  if (proc_) return testing::AssertionFailure() << "the broker runs already";
  // A mosquitto started as root switches to the configured user; naming the current one keeps the
  // temporary directory accessible to it.
  const passwd* pw = ::getpwuid(::getuid());
  std::string conf = "listener " + std::to_string(port_) + " 127.0.0.1\npersistence false\nuser " +
                     std::string(pw != nullptr ? pw->pw_name : "root") + "\n";
  if (users.empty()) {
    conf += "allow_anonymous true\n";
  } else {
    if (auto r = WriteUsers(users); !r) return r;
    conf += "allow_anonymous false\npassword_file " + dir_.path() + "/passwd\n";
  }
  for (const std::string& line : extra_) conf += line + "\n";
  const std::string file = dir_.Write("mosquitto.conf", conf);
  proc_ = std::make_unique<Process>(std::vector<std::string>{"/usr/sbin/mosquitto", "-c", file},
                                    std::map<std::string, std::optional<std::string>>{});
  if (!Eventually([&] { return TcpListening(port_); }, std::chrono::seconds(10))) {
    return testing::AssertionFailure() << "mosquitto did not start: " << proc_->Output();
  }
  return testing::AssertionSuccess();
}

testing::AssertionResult TestBroker::Allow(const Users& users) {
  if (!proc_) return testing::AssertionFailure() << "the broker does not run";
  if (auto r = WriteUsers(users); !r) return r;
  // SIGHUP makes mosquitto reread the password file, so the new one must be in place first.
  proc_->Signal(SIGHUP);
  return testing::AssertionSuccess();
}

void TestBroker::Stop() {
  if (!proc_) return;
  proc_->Signal(SIGTERM);
  // Wait() kills a broker that outlasts the 30 seconds.
  proc_->Wait(std::chrono::seconds(30));
  proc_.reset();
}

void TestBroker::Kill() {
  if (!proc_) return;
  proc_->Signal(SIGKILL);
  proc_->Wait(std::chrono::seconds(30));
  proc_.reset();
}

}  // namespace testsupport
