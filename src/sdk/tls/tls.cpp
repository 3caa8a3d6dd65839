/*
 * Reads the PEM files that a link's TLS settings name and reports the first problem as a line
 * naming the key and the file. Load does the work: it reads the CA file, then the client
 * certificate, then its private key, and confirms that the two belong together. Check keeps only
 * the error text from it, while LoadMaterial turns the result into PEM texts held in memory, with
 * the key unencrypted. The remaining functions answer small questions about the settings and take
 * no part in loading. Errors that OpenSSL leaves in its per-thread queue are cleared after each
 * parse, so that a later TLS call on the thread doesn't pick them up.
 */
#include "sdk/tls/tls.h"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "core/assign_or_return.h"

namespace tls {
namespace {

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
using X509Ptr = std::unique_ptr<X509, X509Free>;
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

// The whole file, or why it cannot be read.
core::Result<std::string> ReadWhole(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return core::Errorf("cannot read: {}", std::strerror(errno));
  // On Linux fopen opens a directory for reading without complaint and only the read fails, so
  // this is caught beforehand with a clearer text.
  if (S_ISDIR(st.st_mode)) return core::Error("cannot read: it is a directory");
  std::unique_ptr<std::FILE, FileCloser> f(std::fopen(path.c_str(), "rb"));
  if (!f) return core::Errorf("cannot read: {}", std::strerror(errno));
  std::string out;
  char buf[8192];
  size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, f.get())) > 0) out.append(buf, n);
  // fread returns 0 both at the end of the file and on an error. Without this test a file cut
  // short by a read error would pass as complete.
  if (std::ferror(f.get()) != 0) return core::Errorf("cannot read: {}", std::strerror(errno));
  return out;
}

// The BIO reads straight from `text` without copying it, so the string must outlive the BIO and
// stay unchanged meanwhile.
BioPtr MemoryBio(const std::string& text) {
  return BioPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

// Every certificate of a PEM text.
int CountCertificates(const std::string& pem) {
  BioPtr bio = MemoryBio(pem);
  int n = 0;
  for (;;) {
    X509Ptr x(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    if (!x) break;
    ++n;
  }
  ERR_clear_error();  // the end of the text reads as an error
  return n;
}

// Carries the password into the OpenSSL callback and brings back whether it was called at all,
// which Load needs to tell an encrypted key from a file that holds no key.
struct PasswordAsk {
  const std::string* password;
  bool asked = false;
};

int GivePassword(char* buf, int size, int, void* u) {
  auto* ask = static_cast<PasswordAsk*>(u);
  // Set before any refusal, so that a missing password still counts as asked.
  ask->asked = true;
  // -1 makes the parse fail. A password longer than the library's buffer is refused and not cut
  // short.
  if (ask->password->empty() || static_cast<int>(ask->password->size()) > size) return -1;
  // The library takes the length returned, not a terminating zero.
  std::copy_n(ask->password->data(), ask->password->size(), buf);
  return static_cast<int>(ask->password->size());
}

// The parts of a link read from its files: each problem names key and file.
struct Loaded {
  std::string ca_pem;  // empty: the system's trust store
  X509Ptr cert;
  std::string cert_pem;
  KeyPtr key;
};

// The quoted key for messages: prefix "mq.mqtt.tls" and field "key" give 'mq.mqtt.tls.key'.
std::string KeyName(std::string_view prefix, const char* field) { return fmt::format("'{}.{}'", prefix, field); }

// Stops at the first problem, in the order CA, certificate, key, match. On success `cert` and
// `key` are either both set or both null, and LoadMaterial relies on that.
core::Result<Loaded> Load(const Settings& s, std::string_view prefix) {
  ERR_clear_error();
  Loaded out;
  if (!s.CA.empty()) {
    auto pem = ReadWhole(s.CA);
    if (!pem.ok()) return core::Errorf("{}: {}: {}", KeyName(prefix, "ca"), s.CA, pem.status().message());
    // A file without a certificate is refused here, so an empty `ca_pem` in the result can only
    // mean that no CA file was set.
    if (CountCertificates(*pem) == 0) {
      return core::Errorf("{}: {}: holds no PEM certificate", KeyName(prefix, "ca"), s.CA);
    }
    out.ca_pem = std::move(*pem);
  }
  // No client certificate is a valid setup; one half without the other is not, and the next two
  // checks name the half that is absent.
  if (s.Cert.empty() && s.Key.empty()) return out;
  if (s.Key.empty()) {
    return core::Errorf("{}: needed with {} (the client certificate's private key)", KeyName(prefix, "key"),
                        KeyName(prefix, "cert"));
  }
  if (s.Cert.empty()) {
    return core::Errorf("{}: needed with {} (the certificate of the private key)", KeyName(prefix, "cert"),
                        KeyName(prefix, "key"));
  }
  auto cert_pem = ReadWhole(s.Cert);
  if (!cert_pem.ok()) {
    return core::Errorf("{}: {}: {}", KeyName(prefix, "cert"), s.Cert, cert_pem.status().message());
  }
  {
    BioPtr bio = MemoryBio(*cert_pem);
    // Only the first certificate in the file is parsed and later compared with the key, so in a
    // chain file the client's own certificate must come first. The whole text is kept in
    // `cert_pem`, chain included.
    out.cert.reset(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    ERR_clear_error();
  }
  if (!out.cert) return core::Errorf("{}: {}: holds no PEM certificate", KeyName(prefix, "cert"), s.Cert);
  out.cert_pem = std::move(*cert_pem);

  auto key_pem = ReadWhole(s.Key);
  if (!key_pem.ok()) return core::Errorf("{}: {}: {}", KeyName(prefix, "key"), s.Key, key_pem.status().message());
  PasswordAsk ask{&s.KeyPassword};
  {
    BioPtr bio = MemoryBio(*key_pem);
    out.key.reset(PEM_read_bio_PrivateKey(bio.get(), nullptr, &GivePassword, &ask));
    ERR_clear_error();
  }
  // Where the password came from, for the texts below.
  const std::string password_key =
      s.KeyPasswordFile.empty() ? KeyName(prefix, "keyPassword") : KeyName(prefix, "keyPasswordFile");
  // Three causes are told apart by `asked`. Asked with no password set: the key is encrypted.
  // Asked with one set: the password is reported as wrong, under the key it came from. Not asked:
  // the file holds no PEM private key.
  if (!out.key) {
    if (ask.asked && s.KeyPassword.empty()) {
      return core::Errorf("{}: {} is encrypted and no password is set", KeyName(prefix, "keyPassword"), s.Key);
    }
    if (ask.asked) return core::Errorf("{}: wrong password for the key {}", password_key, s.Key);
    return core::Errorf("{}: {}: holds no PEM private key", KeyName(prefix, "key"), s.Key);
  }
  // Compares the public key in the certificate with the private key. Files mixed up between two
  // links each parse well and would otherwise show up only at the handshake.
  if (X509_check_private_key(out.cert.get(), out.key.get()) != 1) {
    ERR_clear_error();
    return core::Errorf("{}: {} does not belong to the certificate {} ({})", KeyName(prefix, "key"), s.Key, s.Cert,
                        KeyName(prefix, "cert"));
  }
  return out;
}

}  // namespace

// Load ends at its first problem, so the list has at most one entry. With Enable off no file is
// touched.
std::vector<std::string> Check(const Settings& s, std::string_view prefix) {
  if (!s.Enable) return {};
  auto loaded = Load(s, prefix);
  if (!loaded.ok()) return {loaded.status().message()};
  return {};
}

// Doesn't look at Enable, so that decision is the caller's. Unlike Check it also reads the
// system's trust store when no CA file is set, and can fail on that.
core::Result<Material> LoadMaterial(const Settings& s, std::string_view prefix) {
  ASSIGN_OR_RETURN(Loaded loaded, Load(s, prefix));
  Material m;
  if (loaded.ca_pem.empty()) {
    const std::string system = SystemTrustFile();
    auto pem = ReadWhole(system);
    if (!pem.ok()) {
      return core::Errorf("{}: the system's trust store {}: {}", KeyName(prefix, "ca"), system, pem.status().message());
    }
    m.ca = std::move(*pem);
  } else {
    m.ca = std::move(loaded.ca_pem);
  }
  if (loaded.key) {
    m.cert = std::move(loaded.cert_pem);
    BioPtr out(BIO_new(BIO_s_mem()));
    // The null cipher writes the key unencrypted, so the library receiving it needs no password.
    // The text in `m.key` is therefore a secret.
    if (PEM_write_bio_PrivateKey(out.get(), loaded.key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
      ERR_clear_error();
      return core::Errorf("{}: {}: the key cannot be written out again", KeyName(prefix, "key"), s.Key);
    }
    char* data = nullptr;
    const long n = BIO_get_mem_data(out.get(), &data);
    // `data` points into the BIO's own memory, so the text is copied before `out` is freed.
    m.key.assign(data, static_cast<size_t>(n));
  }
  return m;
}

std::string SystemTrustFile() {
  const char* env = std::getenv(X509_get_default_cert_file_env());
  // A variable that is set but empty counts as not set.
  if (env != nullptr && *env != '\0') return env;
  return X509_get_default_cert_file();
}

// The mask has a fixed length, so it doesn't give away how long the password is; with no password
// the field stays blank.
std::string Describe(const Settings& s) {
  return fmt::format(
      "{{Enable:{} CA:{} Cert:{} Key:{} KeyPassword:{} KeyPasswordFile:{} ServerName:{} InsecureSkipVerify:{}}}",
      s.Enable, s.CA, s.Cert, s.Key, s.KeyPassword.empty() ? "" : "******", s.KeyPasswordFile, s.ServerName,
      s.InsecureSkipVerify);
}

std::string NameToVerify(const Settings& s, std::string_view host) {
  return s.ServerName.empty() ? std::string(host) : s.ServerName;
}

bool IsIpAddress(std::string_view host) {
  // Strips the brackets of the URL form: "[::1]" becomes "::1". A bare "[]" is too short to be
  // stripped and fails both parses.
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  const std::string h(host);
  // Sized for an IPv6 address, so it holds the 4 bytes of an IPv4 one too. Only the return value
  // of inet_pton matters.
  unsigned char buf[sizeof(in6_addr)];
  return inet_pton(AF_INET, h.c_str(), buf) == 1 || inet_pton(AF_INET6, h.c_str(), buf) == 1;
}

}  // namespace tls
