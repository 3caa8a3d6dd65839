// Certificates for TLS tests, made when a test starts (scripts/test-certs.sh
// lists the files), and a TLS server that presents any of them: the openssl
// command's test server on a free loopback port.
//
// Thread-safety: driven by one test thread.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/process.h"

namespace testsupport {

class TestCerts {
 public:
  // Makes the files; made() tells whether that worked (with the script's output).
  TestCerts();
  testing::AssertionResult made() const;
  // The path of one of the files ("ca.pem", "server.key", ...).
  std::string Path(const std::string& name) const { return dir_.path() + "/" + name; }
  const std::string& dir() const { return dir_.path(); }
  // Replaces the file `to` by a copy of `from` (both names in the folder).
  void Copy(const std::string& from, const std::string& to) const;
  // The key password of client-encrypted.key.
  static constexpr const char* kKeyPassword = "key-passphrase-1";

 private:
  TempDir dir_;
  Exit made_;
};

class TlsServer {
 public:
  // Presents `cert` with `key`; `extra` goes to the server's command line
  // (such as {"-Verify", "1", "-CAfile", ca} to require a client certificate).
  TlsServer(std::string cert, std::string key, std::vector<std::string> extra = {});
  ~TlsServer();
  testing::AssertionResult Start();
  void Stop();
  int port() const { return port_; }

 private:
  std::string cert_, key_;
  std::vector<std::string> extra_;
  int port_;
  std::unique_ptr<Process> proc_;
};

}  // namespace testsupport
