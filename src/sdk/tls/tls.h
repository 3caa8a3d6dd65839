// The settings of one encrypted link and their checks. The same block sits
// under mq.mqtt.tls, mq.rabbit.tls, mq.kafka.tls and driverGrpc.tls; each
// transport hands it to its client library its own way (mqtt.cpp, rabbit.cpp,
// kafka.cpp, the driver-manager connection).
//
// The files are read with OpenSSL here, once at start-up (Check) so that a
// wrong file ends the start with a line naming the key and the file, and again
// by the transports at each connection, so that replaced files take effect
// at the next reconnection where the library allows it.
//
// Thread-safety: functions only; no shared state.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/status.h"

namespace tls {

struct Settings {
  bool Enable = false;
  std::string CA;               // PEM file of the trusted CAs; empty: the system's trust store
  std::string Cert;             // PEM file of the client certificate (chain), with Key
  std::string Key;              // PEM file of its private key, possibly encrypted
  std::string KeyPassword;      // the key's password (a secret: never shown or logged)
  std::string KeyPasswordFile;  // the file KeyPassword was read from, when given that way
  std::string ServerName;       // the name the server's certificate must carry; empty: the host dialled
  bool InsecureSkipVerify = false;
};

// The problems of `s` when it is enabled, each naming its key (`prefix` and
// the field, such as "mq.mqtt.tls.key") and the file: a CA file that cannot
// be read or holds no certificate; a certificate without a key or the other
// way round; a certificate or key that cannot be read or parsed; an encrypted
// key without a password or with the wrong one; a key that does not belong
// to the certificate. Empty when `s` is fine or not enabled.
std::vector<std::string> Check(const Settings& s, std::string_view prefix);

// The PEM texts of the link, for a library that takes them from memory: the
// trusted CAs (the system's bundle when no CA file is set), the certificate
// chain and the private key, decrypted (empty when no client certificate is
// set). Fails as Check does, with the first problem.
struct Material {
  std::string ca;
  std::string cert;
  std::string key;
};
core::Result<Material> LoadMaterial(const Settings& s, std::string_view prefix);

// The file of the system's trust store (OpenSSL's default, which SSL_CERT_FILE
// overrides).
std::string SystemTrustFile();

// The settings in the form of the configuration dump, the key password
// masked: "{Enable:true CA:/etc/ca.pem ... KeyPassword:****** ...}".
std::string Describe(const Settings& s);

// The name the server's certificate is checked against: ServerName, else `host`.
std::string NameToVerify(const Settings& s, std::string_view host);

// Whether `host` is a literal IPv4 or IPv6 address.
bool IsIpAddress(std::string_view host);

}  // namespace tls
