/*
 * Makes a folder of test certificates by running a shell script, and runs an openssl s_server
 * child process that presents one of them. The TestCerts constructor only stores the script's
 * outcome, so a test has to check made() before it relies on a file. A TlsServer has its port from
 * construction on, but Start must succeed before clients can connect; after Stop, Start can launch
 * a new child on the same port.
 */
#include "support/tls_files.h"

#include <signal.h>

#include <filesystem>

#include "support/wait.h"

namespace testsupport {

TestCerts::TestCerts() {
  made_ = Run({"/bin/bash", SourceDir() + "/scripts/test-certs.sh", dir_.path()}, {}, std::chrono::seconds(60));
}

testing::AssertionResult TestCerts::made() const {
  if (made_.code == 0) return testing::AssertionSuccess();
  return testing::AssertionFailure() << "scripts/test-certs.sh failed: " << made_.out << made_.err;
}

void TestCerts::Copy(const std::string& from, const std::string& to) const {
  // Written beside and renamed, as a certificate rotation would.
  const std::string tmp = Path(to) + ".new";
  std::filesystem::copy_file(Path(from), tmp, std::filesystem::copy_options::overwrite_existing);
  // Both names lie in one folder, so the rename swaps the file in one step: a reader opens the old
  // or the new content, never a half-written file.
  std::filesystem::rename(tmp, Path(to));
}

TlsServer::TlsServer(std::string cert, std::string key, std::vector<std::string> extra)
    : cert_(std::move(cert)), key_(std::move(key)), extra_(std::move(extra)), port_(FreeTcpPort()) {}

TlsServer::~TlsServer() { Stop(); }

testing::AssertionResult TlsServer::Start() {
  if (proc_) return testing::AssertionFailure() << "the server runs already";
  std::vector<std::string> argv = {"/usr/bin/openssl",
                                   "s_server",
                                   "-www",
                                   "-accept",
                                   "127.0.0.1:" + std::to_string(port_),
                                   "-cert",
                                   cert_,
                                   "-key",
                                   key_};
  argv.insert(argv.end(), extra_.begin(), extra_.end());
  proc_ = std::make_unique<Process>(argv, std::map<std::string, std::optional<std::string>>{});
  // After a timeout proc_ stays set, so another Start is refused until Stop has run.
  if (!Eventually([&] { return TcpListening(port_); }, std::chrono::seconds(10))) {
    return testing::AssertionFailure() << "openssl s_server did not start: " << proc_->Output();
  }
  return testing::AssertionSuccess();
}

void TlsServer::Stop() {
  if (!proc_) return;
  proc_->Signal(SIGTERM);
  proc_->Wait(std::chrono::seconds(10));
  // An empty proc_ makes a second Stop, such as the destructor's, do nothing.
  proc_.reset();
}

}  // namespace testsupport
