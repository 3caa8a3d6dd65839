// Runs a child process for tests: chosen arguments and environment, stdout
// and stderr captured, signals, bounded waits.
//
// Thread-safety: one test thread drives a Process; output is collected by
// two reader threads owned by it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

struct Exit {
  int code = -1;    // exit status, or -1 when ended by a signal
  int signal = 0;   // the ending signal, or 0
  std::string out;  // everything written to stdout
  std::string err;  // everything written to stderr
};

class Process {
 public:
  // `env` entries override the test's environment; an entry with value
  // std::nullopt removes the variable.
  Process(const std::vector<std::string>& argv, const std::map<std::string, std::optional<std::string>>& env,
          const std::string& cwd = "");
  ~Process();  // kills the child if it still runs

  // Waits until `needle` appears in stdout or stderr; false after `timeout`.
  bool WaitForOutput(const std::string& needle, std::chrono::milliseconds timeout);
  void Signal(int sig);
  // Waits for the child to end; kills it after `timeout` (the result then says SIGKILL).
  Exit Wait(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  std::string Output();  // stdout + stderr so far

 private:
  void Reader(int fd, std::string* into);

  pid_t pid_ = -1;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string out_, err_;
  std::thread out_thread_, err_thread_;
  bool reaped_ = false;
  int code_ = -1;
  int signal_ = 0;
};

// Runs to the end (bounded) and returns the result.
Exit Run(const std::vector<std::string>& argv, const std::map<std::string, std::optional<std::string>>& env,
         std::chrono::milliseconds timeout = std::chrono::seconds(20));

// A fresh directory under the test's temporary directory, removed afterwards.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }
  // Writes `content` to `name` inside the directory and returns its path.
  std::string Write(const std::string& name, const std::string& content) const;

 private:
  std::string path_;
};

// A loopback port nobody listens on right now (bound once, then released).
int FreeUdpPort();
int FreeTcpPort();

// What file descriptor `fd` (1 or 2) receives while `fn` runs.
std::string CaptureFd(int fd, const std::function<void()>& fn);

// Test settings: the broker started for the tests, the binary under test.
int MqttPort();
std::string MqttPassword();
// The RabbitMQ node started for the tests (user admin, vhost "/").
int RabbitPort();
std::string RabbitPassword();
// Where a test may run a second node of its own (stopped by the fixture's cleanup too).
std::string RabbitSpareDir();
// That node's TLS listener (a client certificate is required) and the folder
// of its certificates (scripts/test-certs.sh lists them).
int RabbitTlsPort();
std::string RabbitCertDir();
std::string DriverBinary();
std::string SourceDir();

}  // namespace testsupport
