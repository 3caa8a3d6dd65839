/*
 * Completes a decoded record in place and gathers the problems it meets instead of stopping at the
 * first. FinishLinks reads the secret files before it looks at SASL, because a password that came
 * from a file also counts there. It then adjusts the default ports and ends with the certificate
 * checks, for the driver manager in any case and for the transport that mq.type selects.
 */
#include "sdk/driver/config_links.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "core/text.h"
#include "sdk/driver/config_record.h"

namespace sdk {
namespace {

constexpr size_t kMaxSecretBytes = size_t{64} * 1024;
constexpr const char* kMechanisms[] = {"PLAIN", "SCRAM-SHA-256", "SCRAM-SHA-512"};

// std::unique_ptr calls its deleter only for a non-null pointer, so a failed fopen never reaches
// fclose.
struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

// One secret with its two forms.
struct Secret {
  std::string key;
  // Points into the caller's Config, so an entry must not outlive that record.
  std::string* value;
  const std::string* file;
};

// A new secret needs an entry here besides its two rows in the key table. Messages form the second
// key by adding "File", so the table must spell it that way.
std::vector<Secret> Secrets(Config& c) {
  return {
      {"mq.mqtt.password", &c.MQ.MQTT.Password, &c.MQ.MQTT.PasswordFile},
      {"mq.rabbit.password", &c.MQ.Rabbit.Password, &c.MQ.Rabbit.PasswordFile},
      {"mq.kafka.sasl.password", &c.MQ.Kafka.Sasl.Password, &c.MQ.Kafka.Sasl.PasswordFile},
      {"driverGrpc.tls.keyPassword", &c.DriverGrpc.Tls.KeyPassword, &c.DriverGrpc.Tls.KeyPasswordFile},
      {"mq.mqtt.tls.keyPassword", &c.MQ.MQTT.Tls.KeyPassword, &c.MQ.MQTT.Tls.KeyPasswordFile},
      {"mq.rabbit.tls.keyPassword", &c.MQ.Rabbit.Tls.KeyPassword, &c.MQ.Rabbit.Tls.KeyPasswordFile},
      {"mq.kafka.tls.keyPassword", &c.MQ.Kafka.Tls.KeyPassword, &c.MQ.Kafka.Tls.KeyPasswordFile},
  };
}

void AddAll(std::vector<std::string>& to, std::vector<std::string> more) {
  for (auto& m : more) to.push_back(std::move(m));
}

}  // namespace

core::Result<std::string> ReadSecretFile(const std::string& path,
                                         const std::function<std::optional<std::string>(const std::string&)>& env) {
  std::string where = path;
  // Only a leading prefix is replaced: with the variable set to "/run/creds",
  // "$CREDENTIALS_DIRECTORY/mqtt" becomes "/run/creds/mqtt".
  for (const std::string_view prefix : {"$CREDENTIALS_DIRECTORY/", "${CREDENTIALS_DIRECTORY}/"}) {
    if (where.rfind(prefix, 0) != 0) continue;
    const std::optional<std::string> dir = env ? env("CREDENTIALS_DIRECTORY") : std::nullopt;
    if (!dir || dir->empty()) {
      return core::Errorf("{}: CREDENTIALS_DIRECTORY is not set (the service manager sets it for LoadCredential=)",
                          path);
    }
    where = *dir + "/" + where.substr(prefix.size());
    break;
  }
  struct stat st {};
  if (::stat(where.c_str(), &st) != 0) return core::Errorf("{}: cannot read: {}", where, std::strerror(errno));
  // On Linux fopen can open a directory for reading and only the read fails, so this is caught
  // beforehand.
  if (S_ISDIR(st.st_mode)) return core::Errorf("{}: cannot read: it is a directory", where);
  std::unique_ptr<std::FILE, FileCloser> f(std::fopen(where.c_str(), "rb"));
  if (!f) return core::Errorf("{}: cannot read: {}", where, std::strerror(errno));
  std::string out;
  char buf[4096];
  size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, f.get())) > 0) {
    out.append(buf, n);
    // Tested after each chunk, so at most 65536 + 4096 bytes are held even if the source never
    // ends.
    if (out.size() > kMaxSecretBytes) return core::Errorf("{}: larger than {} bytes", where, kMaxSecretBytes);
  }
  // fread returns 0 at the end and on an error alike; without this test a partly read secret would
  // pass as whole.
  if (std::ferror(f.get()) != 0) return core::Errorf("{}: cannot read: {}", where, std::strerror(errno));
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  // Comes after the trimming, so a file of line breaks alone counts as empty.
  if (out.empty()) return core::Errorf("{}: the file is empty", where);
  if (out.find('\0') != std::string::npos) return core::Errorf("{}: holds a NUL byte", where);
  return out;
}

std::vector<std::string> FinishLinks(Config& c, const LinkSources& sources) {
  std::vector<std::string> errs;

  // Covers every link, not just the one in use: an unreadable file for RabbitMQ is reported even
  // when mq.type is mqtt.
  for (const Secret& s : Secrets(c)) {
    if (s.file->empty()) continue;
    if (!s.value->empty()) {
      errs.push_back(fmt::format("'{}' and '{}File' are both set; keep one of them", s.key, s.key));
      continue;
    }
    auto secret = ReadSecretFile(*s.file, sources.env);
    if (!secret.ok()) {
      errs.push_back(fmt::format("'{}File': {}", s.key, secret.status().message()));
      continue;
    }
    *s.value = std::move(*secret);
  }

  {
    mq::KafkaSasl& sasl = c.MQ.Kafka.Sasl;
    if (sasl.Mechanism.empty()) {
      if (!sasl.Username.empty() || !sasl.Password.empty()) {
        errs.push_back(
            "'mq.kafka.sasl.mechanism' is needed with a SASL user name or password (PLAIN, SCRAM-SHA-256 or "
            "SCRAM-SHA-512)");
      }
    } else {
      const std::string upper = core::AsciiUpper(sasl.Mechanism);
      bool known = false;
      for (const char* m : kMechanisms) known = known || upper == m;
      if (!known) {
        errs.push_back(fmt::format(
            "'mq.kafka.sasl.mechanism' should be PLAIN, SCRAM-SHA-256 or SCRAM-SHA-512, not \"{}\"", sasl.Mechanism));
      } else {
        // Stored in upper case, so "scram-sha-256" becomes "SCRAM-SHA-256" for later readers.
        sasl.Mechanism = upper;
        if (sasl.Username.empty()) errs.push_back("'mq.kafka.sasl.username' is needed with 'mq.kafka.sasl.mechanism'");
      }
    }
  }

  // The usual TLS ports when TLS is on and no port is given.
  const auto given = [&](const char* key) { return sources.given && sources.given(key); };
  // The record cannot tell a default 1883 from one that was typed in, so the sources are asked; an
  // explicit 1883 is kept even with TLS.
  if (c.MQ.MQTT.Tls.Enable && !given("mq.mqtt.port")) c.MQ.MQTT.Port = 8883;
  if (c.MQ.Rabbit.Tls.Enable && !given("mq.rabbit.port")) c.MQ.Rabbit.Port = 5671;

  // The certificates of the links in use.
  AddAll(errs, tls::Check(c.DriverGrpc.Tls, "driverGrpc.tls"));
  const std::string type = core::AsciiUpper(c.MQ.Type);
  if (type == "MQTT") {
    const tls::Settings& t = c.MQ.MQTT.Tls;
    AddAll(errs, tls::Check(t, "mq.mqtt.tls"));
    if (t.Enable && !t.ServerName.empty() && t.ServerName != c.MQ.MQTT.Host) {
      errs.push_back(fmt::format(
          "'mq.mqtt.tls.serverName': the MQTT client checks the broker's certificate against 'mq.mqtt.host' "
          "(\"{}\") only; set 'mq.mqtt.host' to the name in the certificate instead",
          c.MQ.MQTT.Host));
    }
  } else if (type == "RABBIT") {
    AddAll(errs, tls::Check(c.MQ.Rabbit.Tls, "mq.rabbit.tls"));
  } else if (type == "KAFKA") {
    const tls::Settings& t = c.MQ.Kafka.Tls;
    AddAll(errs, tls::Check(t, "mq.kafka.tls"));
    if (t.Enable && !t.ServerName.empty()) {
      errs.push_back(
          "'mq.kafka.tls.serverName': not supported: the Kafka client checks each broker's certificate against "
          "that broker's own address");
    }
  }
  return errs;
}

}  // namespace sdk
