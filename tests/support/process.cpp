/*
 * Starts child processes and collects their output, and gives tests temporary directories, free
 * ports, descriptor capture and settings. The Process constructor forks the child and starts two
 * reader threads, which append to out_ and err_ under mu_ until their pipes end. Wait() reaps the
 * child once, joins the readers and stores the exit result, so later calls return the same result
 * without touching the pid again.
 */
#include "support/process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "support/test_env.h"

extern char** environ;

namespace testsupport {

Process::Process(const std::vector<std::string>& argv, const std::map<std::string, std::optional<std::string>>& env,
                 const std::string& cwd) {
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string kv(*e);
    const auto eq = kv.find('=');
    // Splits at the first '=', so a value may contain more of them: "A=b=c" gives A the value
    // "b=c".
    if (eq != std::string::npos) vars[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : env) {
    if (v) {
      vars[k] = *v;
    } else {
      vars.erase(k);
    }
  }
  std::vector<std::string> envs;
  for (const auto& [k, v] : vars) envs.push_back(k + "=" + v);

  int out[2], err[2];
  // Close-on-exec keeps the pipe ends out of the executed program. The copies dup2 puts on 1 and 2
  // do not inherit the flag, so those stay open.
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    // The child starts with default signal handling and nothing blocked.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // Status 127 reports a failed chdir or execve. execve does not search PATH, so argv[0] must be
    // a path to the program.
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(127);
    std::vector<char*> a, e;
    for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    for (const auto& s : envs) e.push_back(const_cast<char*>(s.c_str()));
    e.push_back(nullptr);
    ::execve(a[0], a.data(), e.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  // The parent's write ends are closed by now; while one stayed open, read() would not report end
  // of file and the reader could not finish.
  out_thread_ = std::thread([this, fd = out[0]] { Reader(fd, &out_); });
  err_thread_ = std::thread([this, fd = err[0]] { Reader(fd, &err_); });
}

Process::~Process() {
  // Killing alone is not enough: Wait() also reaps the child and joins the readers, and destroying
  // a joinable std::thread would terminate the test.
  if (!reaped_) {
    ::kill(pid_, SIGKILL);
    Wait(std::chrono::seconds(5));
  }
}

void Process::Reader(int fd, std::string* into) {
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // The lock covers only the append, not the blocking read, so other methods can look at the
    // output while the child is silent.
    std::lock_guard lk(mu_);
    into->append(buf, static_cast<size_t>(n));
    cv_.notify_all();
  }
  ::close(fd);
}

bool Process::WaitForOutput(const std::string& needle, std::chrono::milliseconds timeout) {
  std::unique_lock lk(mu_);
  // Searches everything captured so far, so text printed before the call counts too. The needle
  // must lie within one stream.
  return cv_.wait_for(lk, timeout,
                      [&] { return out_.find(needle) != std::string::npos || err_.find(needle) != std::string::npos; });
}

void Process::Signal(int sig) { ::kill(pid_, sig); }

Exit Process::Wait(std::chrono::milliseconds timeout) {
  Exit r;
  if (!reaped_) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    int status = 0;
    for (;;) {
      // WNOHANG polls, which lets the loop check the deadline every 10 ms. Past it, SIGKILL makes
      // the blocking waitpid return soon.
      const pid_t p = ::waitpid(pid_, &status, WNOHANG);
      if (p == pid_) break;
      if (std::chrono::steady_clock::now() >= until) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    reaped_ = true;
    // The readers end at end of file, so after the joins out_ and err_ are complete.
    out_thread_.join();
    err_thread_.join();
    // A child that exits with 3 gives code 3 and signal 0; one ended by SIGTERM gives code -1 and
    // signal 15.
    if (WIFEXITED(status)) {
      r.code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
      r.signal = WTERMSIG(status);
    }
    code_ = r.code;
    signal_ = r.signal;
  }
  r.code = code_;
  r.signal = signal_;
  std::lock_guard lk(mu_);
  r.out = out_;
  r.err = err_;
  return r;
}

std::string Process::Output() {
  std::lock_guard lk(mu_);
  // Puts stdout before stderr; the order in which the child wrote across the two is not kept.
  return out_ + err_;
}

Exit Run(const std::vector<std::string>& argv, const std::map<std::string, std::optional<std::string>>& env,
         std::chrono::milliseconds timeout) {
  Process p(argv, env);
  return p.Wait(timeout);
}

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "udp-driver-test-XXXXXX").string();
  // mkdtemp fills in the X characters in place, so the template must be a writable string.
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error_code overload reports a failed removal without throwing, which a destructor must not
  // do.
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::Write(const std::string& name, const std::string& content) const {
  const auto p = std::filesystem::path(path_) / name;
  std::filesystem::create_directories(p.parent_path());
  // The temporary stream closes at the end of this statement, so the content is written out before
  // the path is returned.
  std::ofstream(p, std::ios::binary) << content;
  return p.string();
}

namespace {
int FreePort(int type) {
  const int fd = ::socket(AF_INET, type, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}
}  // namespace

int FreeUdpPort() { return FreePort(SOCK_DGRAM); }
int FreeTcpPort() { return FreePort(SOCK_STREAM); }

std::string CaptureFd(int fd, const std::function<void()>& fn) {
  char path[] = "/tmp/udp-capture-XXXXXX";
  const int tmp = ::mkstemp(path);
  const int saved = ::dup(fd);
  ::dup2(tmp, fd);
  fn();
  ::dup2(saved, fd);
  ::close(saved);
  std::string out(1 << 16, '\0');
  // pread at offset 0 is needed because the writes moved the shared file offset. At most the first
  // 65536 bytes are returned.
  const ssize_t n = ::pread(tmp, out.data(), out.size(), 0);
  out.resize(n < 0 ? 0 : static_cast<size_t>(n));
  ::close(tmp);
  ::unlink(path);
  return out;
}

int MqttPort() {
  // The environment variable wins over the built-in constant whenever it is set; text that is not
  // a number gives 0.
  if (const char* p = std::getenv("MQTT_TEST_PORT")) return std::atoi(p);
  return kMqttPort;
}
std::string MqttPassword() {
  if (const char* p = std::getenv("MQTT_TEST_PASSWORD")) return p;
  return kMqttPassword;
}
int RabbitPort() {
  if (const char* p = std::getenv("RABBIT_TEST_PORT")) return std::atoi(p);
  return kRabbitPort;
}
std::string RabbitPassword() {
  if (const char* p = std::getenv("RABBIT_TEST_PASSWORD")) return p;
  return kRabbitPassword;
}
std::string RabbitSpareDir() { return kRabbitSpareDir; }
int RabbitTlsPort() {
  if (const char* p = std::getenv("RABBIT_TEST_TLS_PORT")) return std::atoi(p);
  return kRabbitTlsPort;
}
std::string RabbitCertDir() {
  if (const char* p = std::getenv("RABBIT_TEST_CERT_DIR")) return p;
  return kRabbitCertDir;
}
std::string DriverBinary() { return kDriverBinary; }
std::string SourceDir() { return kSourceDir; }

}  // namespace testsupport
