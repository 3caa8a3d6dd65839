/*
 * Feeds the configuration loader small YAML texts, arguments and a made-up environment, and checks
 * the decoded record, the failure text with its exit status, or the printed dump. A test writes a
 * file with File, may fill env_, then calls Decoded where loading should work or Failure where it
 * should not. Both go through Load, which starts afresh at each call, so a test can change the
 * file or env_ in between; whatever it does not overwrite or clear stays in force for the next
 * call. The failures checked here exit with 1 for a bad file or value and with 2 for the command
 * line. Unknown keys and the unsigned 16-bit getter are checked on the loader itself, without
 * decoding.
 */
#include "sdk/driver/config.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "support/process.h"
#include "support/tls_files.h"

namespace sdk {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;
using testsupport::TestCerts;

// Loads with the given arguments and environment; the file is written into a
// fresh directory handed over with --config unless `args` names one.
class ConfigTest : public ::testing::Test {
 protected:
  core::Result<std::shared_ptr<const Loader>> Load(std::vector<std::string> args = {}) {
    // Goes in front of the test's own arguments, so that an option at the end of them stays last:
    // {"--project"} must find nothing after it to be reported as lacking a value.
    args.insert(args.begin(), "--config=" + dir_.path());
    // Answers environment lookups from env_. A name that is absent gives nullopt, while one set to
    // "" gives an empty text; the loader has to treat both as unset.
    return Loader::Load(args, [this](const std::string& name) -> std::optional<std::string> {
      auto it = env_.find(name);
      if (it == env_.end()) return std::nullopt;
      return it->second;
    });
  }
  // Loads and decodes; fails the test on any error.
  Config Decoded(std::vector<std::string> args = {}) {
    Config c;
    auto l = Load(std::move(args));
    // EXPECT, because the ASSERT macros return without a value and cannot be used in a function
    // that returns a Config. After a failure the test goes on with a default or partly filled
    // record.
    EXPECT_TRUE(l.ok()) << l.status().message();
    if (!l.ok()) return c;
    auto st = (*l)->Decode(&c);
    EXPECT_TRUE(st.ok()) << st.message();
    return c;
  }
  // The failure of loading or decoding, with its exit status.
  std::pair<int, std::string> Failure(std::vector<std::string> args = {}) {
    auto l = Load(std::move(args));
    // Holds the error of loading; decoding replaces it only when loading worked, so the first
    // stage that fails is the one reported.
    core::Status st = l.status();
    if (l.ok()) {
      Config c;
      st = (*l)->Decode(&c);
    }
    const LoadError* le = st.As<LoadError>();
    // Status 0 stands for success as well as for an error of another kind. Tests that expect 1 or
    // 2 therefore fail if the input is accepted.
    if (le == nullptr) return {0, st.message()};
    return {le->exit_code, le->text};
  }
  // Writing the same name again replaces the file; files of other names stay beside it.
  void File(const std::string& yaml, const std::string& name = "config.yaml") { dir_.Write(name, yaml); }

  testsupport::TempDir dir_;
  // The environment Load sees. A setting's variable is its dotted path in capitals, as in
  // MQ.KAFKA.BROKERS for mq.kafka.brokers.
  std::map<std::string, std::string> env_;
};

// Pins the defaults down: the file sets just the driver's id and name, so the other values come
// from the loader. A deliberate change of a default has to be repeated here.
TEST_F(ConfigTest, DefaultsFillAnAlmostEmptyFile) {
  File("driver: {id: d1, name: n1}\n");
  const Config c = Decoded();
  EXPECT_EQ(c.Project, "default");
  EXPECT_EQ(c.ServiceID, "");
  EXPECT_EQ(c.Driver.ID, "d1");
  EXPECT_EQ(c.Log.Level, 4u);
  EXPECT_EQ(c.Log.Format, "json");
  EXPECT_EQ(c.Log.Output, "stdout");
  EXPECT_EQ(c.MQ.Type, "mqtt");
  EXPECT_EQ(c.MQ.Timeout, seconds(60));
  // The port without TLS; TlsPortsWhenNoPortIsGiven covers how enabling TLS changes it.
  EXPECT_EQ(c.MQ.MQTT.Port, 1883);
  EXPECT_EQ(c.MQ.MQTT.Username, "admin");
  EXPECT_EQ(c.MQ.MQTT.KeepAlive, 60u);
  EXPECT_EQ(c.MQ.MQTT.ConnectTimeout, 20u);
  EXPECT_EQ(c.MQ.MQTT.ProtocolVersion, 4u);
  EXPECT_EQ(c.MQ.Rabbit.Port, 5672);
  EXPECT_EQ(c.MQ.Rabbit.VHost, "");  // the transport takes it as "/"
  EXPECT_EQ(c.MQ.Rabbit.Exchange, "amq.topic");
  EXPECT_EQ(c.MQ.Rabbit.Queue, "");
  EXPECT_EQ(c.MQ.Kafka.Brokers, std::vector<std::string>{"kafka:9092"});
  EXPECT_EQ(c.DriverGrpc.Port, 9224);
  EXPECT_EQ(c.DriverGrpc.Health.RequestTime, seconds(10));
  EXPECT_EQ(c.DriverGrpc.Health.Retry, 3);
  EXPECT_EQ(c.DriverGrpc.WaitTime, seconds(5));
  EXPECT_EQ(c.DriverGrpc.Timeout, seconds(600));
  EXPECT_EQ(c.DriverGrpc.Limit, 100);
  EXPECT_EQ(c.DriverGrpc.MaxRequests, 64);
  EXPECT_FALSE(c.Pprof.Enable);
}

TEST_F(ConfigTest, FlagBeatsEnvironmentBeatsFile) {
  // The file holds a value in all four cases, so "from-file" shows that neither of the stronger
  // sources was set.
  const struct {
    bool env, flag;
    const char* want;
  } cases[] = {
      {false, false, "from-file"}, {true, false, "from-env"}, {true, true, "from-flag"}, {false, true, "from-flag"}};
  File("serviceId: from-file\n");
  for (const auto& c : cases) {
    // Removes the variable a previous case set, or the last case would not test the flag without
    // the environment.
    env_.clear();
    if (c.env) env_["SERVICEID"] = "from-env";
    std::vector<std::string> args;
    if (c.flag) args = {"--serviceId", "from-flag"};
    EXPECT_EQ(Decoded(args).ServiceID, c.want) << c.env << c.flag;
  }
  // An empty variable counts as unset.
  env_ = {{"SERVICEID", ""}};
  EXPECT_EQ(Decoded().ServiceID, "from-file");
}

// A variable counts only if its key is already known from a flag, a default or the file.
// DRIVERGRPC.WAITTIME is absent from the file but has a default, so it is used; driver.id has
// neither flag nor default, so DRIVER.ID is ignored until the file mentions it.
TEST_F(ConfigTest, EnvironmentIsSeenOnlyForKnownKeys) {
  File("log: {level: 4}\n");
  env_ = {{"SERVICEID", "s-env"},
          {"DRIVER.ID", "d-env"},
          {"LOG.LEVEL", "5"},
          {"DRIVERGRPC.WAITTIME", "2s"},
          {"MQ.KAFKA.BROKERS", "a:1,b:2"}};
  Config c = Decoded();
  EXPECT_EQ(c.ServiceID, "s-env");  // known through its flag
  EXPECT_EQ(c.Driver.ID, "");       // known from nowhere: not looked up
  EXPECT_EQ(c.Log.Level, 5u);
  EXPECT_EQ(c.DriverGrpc.WaitTime, seconds(2));
  // A list arrives from the environment as one text and is split at the commas: "a:1,b:2" gives
  // two brokers.
  EXPECT_EQ(c.MQ.Kafka.Brokers, (std::vector<std::string>{"a:1", "b:2"}));

  // env_ is unchanged from above. The file now makes the key known, and the environment then beats
  // the very value that did so.
  File("driver:\n  id: d-file\n");
  EXPECT_EQ(Decoded().Driver.ID, "d-env");  // now the file makes the key known
}

TEST_F(ConfigTest, ValuesConvertToTheirFieldTypes) {
  File(R"(
DriverGRPC:            # keys match in any letter case
  WAITTIME: 5          # a bare number: nanoseconds
  timeout: 1m30s
  port: "9300"         # text to number
  limit: 0x10
log: {level: 5, rotationCount: 3}
pprof: {enable: "true", port: 6060}
mq: {kafka: {brokers: [k1, k2]}, rabbit: {vhost: prod, EXCHANGE: plant, queue: q1}}
)");
  const Config c = Decoded();
  // A duration without a unit counts nanoseconds, so 5 here is far from the 5 seconds of the
  // default.
  EXPECT_EQ(c.DriverGrpc.WaitTime, nanoseconds(5));
  // 1m30s is 60 + 30 = 90 seconds.
  EXPECT_EQ(c.DriverGrpc.Timeout, seconds(90));
  EXPECT_EQ(c.DriverGrpc.Port, 9300);
  // Hexadecimal is accepted: 0x10 is 16.
  EXPECT_EQ(c.DriverGrpc.Limit, 16);
  EXPECT_EQ(c.Log.Level, 5u);
  EXPECT_EQ(c.Log.RotationCount, 3u);
  EXPECT_TRUE(c.Pprof.Enable);
  EXPECT_EQ(c.Pprof.Port, "6060");  // number to text
  EXPECT_EQ(c.MQ.Kafka.Brokers, (std::vector<std::string>{"k1", "k2"}));
  EXPECT_EQ(c.MQ.Rabbit.VHost, "prod");
  EXPECT_EQ(c.MQ.Rabbit.Exchange, "plant");
  EXPECT_EQ(c.MQ.Rabbit.Queue, "q1");
}

TEST_F(ConfigTest, KafkaSectionKeysInAnyCase) {
  File(R"(
mq:
  type: kafka
  kafka:
    brokers: "k1:9092,k2:9093"   # a comma-separated text is a list
    VERSION: 2.8.0
    groupid: g1
    clientId: c1
    maxOpenRequests: "3"
    balancer: Murmur2Balancer
    partition: 0
    autoCommit: false
)");
  const Config c = Decoded();
  const mq::KafkaConfig& k = c.MQ.Kafka;
  EXPECT_EQ(k.Brokers, (std::vector<std::string>{"k1:9092", "k2:9093"}));
  EXPECT_EQ(k.Version, "2.8.0");
  EXPECT_EQ(k.GroupID, "g1");
  EXPECT_EQ(k.ClientID, "c1");
  EXPECT_EQ(k.MaxOpenRequests, 3);
  EXPECT_EQ(k.Balancer, "Murmur2Balancer");
  // Partition and AutoCommit are optional, so that a written 0 or false can be told from a key
  // left out. A plain integer would lose that difference.
  EXPECT_EQ(k.Partition, std::optional<int32_t>(0));  // present, even though zero
  EXPECT_EQ(k.AutoCommit, std::optional<bool>(false));

  // Absent partition and autoCommit stay absent; the environment sets known keys.
  File("mq: {kafka: {version: ''}}\n");
  // The empty version in the file is overridden like any other file value.
  env_["MQ.KAFKA.VERSION"] = "3.1.0";
  const Config d = Decoded();
  EXPECT_FALSE(d.MQ.Kafka.Partition.has_value());
  EXPECT_FALSE(d.MQ.Kafka.AutoCommit.has_value());
  EXPECT_EQ(d.MQ.Kafka.Version, "3.1.0");
  // Naming the kafka section does not drop the defaults of the keys left out of it.
  EXPECT_EQ(d.MQ.Kafka.Brokers, std::vector<std::string>{"kafka:9092"});

  // 4294967296 is 2 to the 32nd: cut down to 32 bits it would become 0 and pass for a valid
  // partition. The range has to be checked before the value is narrowed.
  File("mq: {kafka: {partition: 4294967296}}\n");
  // Drops the version variable, leaving the partition as the one unusual setting.
  env_.clear();
  auto [code, text] = Failure();
  EXPECT_EQ(code, 1);
  EXPECT_NE(text.find("'mq.kafka.partition' should be an integer from -2147483648 to 2147483647"), std::string::npos)
      << text;
}

TEST_F(ConfigTest, WrongTypesFailTheDecode) {
  // One mistake per text, since the header is expected to say "1 value". The messages give the key
  // in small letters, however the file writes it: driverGrpc becomes drivergrpc.
  const struct {
    const char* yaml;
    const char* why;
  } cases[] = {
      {"mq: {mqtt: {port: abc}}", "* 'mq.mqtt.port' should be an integer: \"abc\" is not an integer"},
      {"log: {level: -1}", "* 'log.level' should be a whole number: -1 is negative"},
      {"pprof: {enable: maybe}", "* 'pprof.enable' should be true or false: \"maybe\" is neither"},
      {"driverGrpc: {timeout: 10 minutes}",
       "* 'drivergrpc.timeout' should be a duration: \"10 minutes\" has an unknown unit \" minutes\""},
      {"mq: plain", "* 'mq' should be a section of keys, not a text"},
      {"serviceId: [a, b]", "* 'serviceid' should be a text, not a list"},
  };
  for (const auto& c : cases) {
    File(c.yaml);
    auto [code, text] = Failure();
    EXPECT_EQ(code, 1) << c.yaml;
    // rfind with position 0 matches at the start only, so this checks that the text begins with
    // the header.
    EXPECT_EQ(text.rfind("配置解析错误: 1 value is wrong:\n", 0), 0u) << text;
    EXPECT_NE(text.find(c.why), std::string::npos) << text;
  }
}

TEST_F(ConfigTest, AcknowledgedDeliveryKeys) {
  // Unset, each gives today's delivery.
  File("serviceId: s1\n");
  const Config plain = Decoded();
  EXPECT_EQ(plain.MQ.MQTT.QoS, 0u);
  EXPECT_FALSE(plain.MQ.Rabbit.Confirm);
  EXPECT_EQ(plain.MQ.Kafka.RequiredAcks, "");
  EXPECT_FALSE(plain.MQ.Kafka.Idempotent);

  File("mq: {mqtt: {qos: 1}, rabbit: {confirm: true}, kafka: {requiredAcks: ALL, idempotent: true}}\n");
  const Config set = Decoded();
  EXPECT_EQ(set.MQ.MQTT.QoS, 1u);
  EXPECT_TRUE(set.MQ.Rabbit.Confirm);
  // Accepted in any letter case and kept as written, unlike the SASL mechanism, which is turned
  // into capitals.
  EXPECT_EQ(set.MQ.Kafka.RequiredAcks, "ALL");
  EXPECT_TRUE(set.MQ.Kafka.Idempotent);

  // A value of the wrong type or outside the allowed ones names its key.
  const struct {
    const char* yaml;
    const char* why;
  } cases[] = {
      {"mq: {mqtt: {qos: 2}}", "* 'mq.mqtt.qos' should be 0 or 1: 2 is neither"},
      {"mq: {mqtt: {qos: -1}}", "* 'mq.mqtt.qos' should be a whole number: -1 is negative"},
      {"mq: {mqtt: {qos: once}}", "* 'mq.mqtt.qos' should be a whole number: \"once\" is not an integer"},
      {"mq: {rabbit: {confirm: maybe}}", "* 'mq.rabbit.confirm' should be true or false: \"maybe\" is neither"},
      {"mq: {kafka: {requiredAcks: none}}", "* 'mq.kafka.requiredacks' should be leader or all: \"none\" is neither"},
      {"mq: {kafka: {requiredAcks: -1}}", "* 'mq.kafka.requiredacks' should be leader or all: \"-1\" is neither"},
      {"mq: {kafka: {idempotent: 1x}}", "* 'mq.kafka.idempotent' should be true or false: \"1x\" is neither"},
  };
  for (const auto& c : cases) {
    File(c.yaml);
    auto [code, text] = Failure();
    EXPECT_EQ(code, 1) << c.yaml;
    EXPECT_NE(text.find(c.why), std::string::npos) << text;
  }
  // The environment is checked the same way.
  File("serviceId: s1\n");
  // Arrives as the text "3" and converts to an integer, so it is the check of allowed values that
  // refuses it, with the message a file value would get.
  env_["MQ.MQTT.QOS"] = "3";
  auto [code, text] = Failure();
  EXPECT_EQ(code, 1);
  EXPECT_NE(text.find("* 'mq.mqtt.qos' should be 0 or 1: 3 is neither"), std::string::npos) << text;
}

// Earlier files stay in the directory, so each new one must win over those before it. Together the
// steps give the order .json, .yaml, .yml, then the bare name.
TEST_F(ConfigTest, FileIsSearchedByExtensionThenBareName) {
  File("serviceId: bare\n", "config");
  EXPECT_EQ(Decoded().ServiceID, "bare");
  File("serviceId: yml\n", "config.yml");
  EXPECT_EQ(Decoded().ServiceID, "yml");
  File("serviceId: yaml\n", "config.yaml");
  EXPECT_EQ(Decoded().ServiceID, "yaml");  // .yaml comes before .yml
  // JSON in this form is also a YAML flow mapping, so one parser can read both.
  File("{\"serviceId\": \"json\"}", "config.json");
  EXPECT_EQ(Decoded().ServiceID, "json");  // read as YAML whatever the extension
}

TEST_F(ConfigTest, MissingOrMalformedFile) {
  // No file has been written yet, so the search through the directory finds nothing.
  auto [code, text] = Failure();
  EXPECT_EQ(code, 1);
  EXPECT_EQ(text, "读取配置错误, no file named \"config\" in " + dir_.path());

  File("a: [unclosed\n");
  std::tie(code, text) = Failure();
  EXPECT_EQ(code, 1);
  EXPECT_EQ(text, "读取配置错误, " + dir_.path() + "/config.yaml: line 2, column 1: end of sequence flow not found");

  // Valid YAML, but a list at the top has no keys to look up. Just the exit status is checked, not
  // the wording.
  File("- a list\n- at the top\n");
  std::tie(code, text) = Failure();
  EXPECT_EQ(code, 1);
}

TEST_F(ConfigTest, CommandLine) {
  // An empty section, so that a file is found and the settings checked come from the arguments.
  File("{}");
  EXPECT_EQ(Decoded({"--project=p1"}).Project, "p1");
  // An argument that is not an option is accepted and does not disturb the options before it.
  EXPECT_EQ(Decoded({"--groupId", "g1", "positional"}).GroupID.Get(), "g1");
  // Each bad command line exits with 2 and puts its reason on the first line, with the usage after
  // it. Asking for help takes the same path, but there the usage line is itself the first line.
  const struct {
    std::vector<std::string> args;
    const char* first_line;
  } bad[] = {
      {{"--nope=1"}, "unknown option: --nope"},
      {{"--help"}, "usage: udp-driver [--name value | --name=value]..."},
      {{"-h"}, "usage: udp-driver [--name value | --name=value]..."},
      {{"-project", "x"}, "unknown option -project (options are written --name)"},
      {{"--project"}, "option --project needs a value"},
  };
  for (const auto& b : bad) {
    auto [code, text] = Failure(b.args);
    EXPECT_EQ(code, 2) << b.first_line;
    EXPECT_EQ(text.substr(0, text.find('\n')), b.first_line);
    EXPECT_NE(text.find("usage: udp-driver [--name value | --name=value]...\n"), std::string::npos);
    // Fixes the column layout of the option list too: the spaces are part of the expected text.
    EXPECT_NE(text.find("  --project TEXT     项目id (default: default)\n"), std::string::npos) << text;
  }
}

TEST_F(ConfigTest, SwitchesTakeNoValue) {
  File("{}");
  // Calls the flag parser directly to see its raw result, a text for each option by name. A switch
  // without a value is stored as "true".
  auto given = ParseFlags({"--check", "--project", "p", "--version=false"});
  ASSERT_TRUE(given.ok()) << given.status().message();
  EXPECT_EQ(given->at("check"), "true");
  EXPECT_EQ(given->at("version"), "false");
  EXPECT_EQ(given->at("project"), "p");  // the switch did not take "--project" as its value
  EXPECT_EQ(Decoded({"--check", "--project", "p1"}).Project, "p1");
  // A switch takes a value only after an equals sign, and then just true or false.
  auto [code, text] = Failure({"--check=yes"});
  EXPECT_EQ(code, 2);
  EXPECT_EQ(text.substr(0, text.find('\n')), "option --check takes no value, or =true or =false");
  EXPECT_NE(text.find("\n  --check "), std::string::npos) << text;
  EXPECT_NE(text.find("\n  --version "), std::string::npos) << text;
}

TEST_F(ConfigTest, UnknownKeysAreFoundWithTheClosestKnownKey) {
  // Mixes misspelled keys with correct ones, among them Host and Level in another letter case,
  // which must not be reported.
  File(
      "serviceId: s\n"
      "metrics: {enabel: true, port: 9110}\n"
      "mq: {mqtt: {pasword: x, Host: h}}\n"
      "sever: {port: 9100, loops: 2}\n"
      "server: {port: 9100, readBuffer: 0, parseTimeout: 1s, loops: 1}\n"
      "driverGrpc: {health: {retries: 3}}\n"
      "Log: {Level: 5}\n"
      "completelyDifferent: 1\n");
  auto l = Load();
  // Loading succeeds: unknown keys are listed for the caller and do not make the file invalid.
  ASSERT_TRUE(l.ok()) << l.status().message();
  std::vector<std::string> texts;
  for (const UnknownKey& k : (*l)->UnknownKeys()) texts.push_back(UnknownKeyText(k));
  // The list comes sorted, not in file order. A section that is unknown itself is named once
  // without its keys, so sever.port does not appear, and a key that resembles no known one gets no
  // suggestion.
  EXPECT_EQ(texts, (std::vector<std::string>{
                       "unknown key completelyDifferent",
                       "unknown key driverGrpc.health.retries; did you mean driverGrpc.health.retry?",
                       "unknown key metrics.enabel; did you mean metrics.enable?",
                       "unknown key mq.mqtt.pasword; did you mean mq.mqtt.password?",
                       "unknown key sever; did you mean server?",
                   }));
  // The shipped configuration has none.
  std::ifstream shipped(testsupport::SourceDir() + "/etc/config.yaml");
  std::stringstream text;
  text << shipped.rdbuf();
  // Without this check a file that could not be read would count as one without unknown keys, and
  // the test would pass having looked at nothing.
  ASSERT_FALSE(text.str().empty());
  File(text.str());
  auto etc = Load();
  ASSERT_TRUE(etc.ok()) << etc.status().message();
  // Reports each unknown key by name instead of stopping at the first.
  for (const UnknownKey& k : (*etc)->UnknownKeys()) ADD_FAILURE() << "etc/config.yaml: " << UnknownKeyText(k);
  // A file of known keys only, in any letter case, has none.
  File("SERVICEID: s\nserver: {PORT: 1}\nmq: {type: mqtt}\n");
  auto clean = Load();
  ASSERT_TRUE(clean.ok());
  EXPECT_TRUE((*clean)->UnknownKeys().empty());
}

// This getter works on the loader and gives 0 for a value it cannot use, where Decode would fail.
// Out-of-range numbers must not wrap: 70000 would otherwise turn into 70000 - 65536 = 4464, and -1
// into 65535.
TEST_F(ConfigTest, ServerPortAsUnsigned16) {
  const struct {
    const char* yaml;
    // Null leaves the variable unset. The case with an empty file and "9300" shows that
    // server.port is a known key even when the file does not mention it.
    const char* env;
    uint16_t want;
  } cases[] = {
      {"server: {port: 9100}", nullptr, 9100},
      {"server: {port: -1}", nullptr, 0},
      {"server: {port: abc}", nullptr, 0},
      {"server: {port: 70000}", nullptr, 0},
      {"{}", nullptr, 0},
      {"{}", "9300", 9300},
      {"server: {port: 9100}", "9200", 9200},
  };
  for (const auto& c : cases) {
    File(c.yaml);
    env_.clear();
    if (c.env) env_["SERVER.PORT"] = c.env;
    auto l = Load();
    ASSERT_TRUE(l.ok());
    EXPECT_EQ((*l)->GetUint16("server.port"), c.want) << c.yaml;
  }
}

TEST_F(ConfigTest, OutageKeysFromDefaultsFileAndEnvironment) {
  File("driver: {id: d1, name: n1}\n");
  Config c = Decoded();
  // The first half takes the defaults; the second sets every one of these keys in the file to a
  // different value.
  EXPECT_EQ(c.MQ.Buffer.Memory, 100000u);
  EXPECT_EQ(c.MQ.Buffer.MemoryLimit, 64u);
  EXPECT_EQ(c.MQ.Buffer.Dir, "");
  EXPECT_EQ(c.MQ.Buffer.Disk, 1024u);
  EXPECT_EQ(c.MQ.Buffer.Fsync, seconds(1));
  EXPECT_EQ(c.MQ.Reconnect.Max, seconds(5));

  File(
      "mq: {buffer: {memory: 10, memoryLimit: 2, dir: /var/spool/d1, disk: 16, fsync: 0s}, "
      "reconnect: {max: 30s}}\n");
  // Zero is a value like any other here, not a sign for "unset": it must replace the file's 10.
  env_["MQ.BUFFER.MEMORY"] = "0";
  c = Decoded();
  EXPECT_EQ(c.MQ.Buffer.Memory, 0u);  // the environment beats the file
  EXPECT_EQ(c.MQ.Buffer.MemoryLimit, 2u);
  EXPECT_EQ(c.MQ.Buffer.Dir, "/var/spool/d1");
  EXPECT_EQ(c.MQ.Buffer.Disk, 16u);
  EXPECT_EQ(c.MQ.Buffer.Fsync, seconds(0));
  EXPECT_EQ(c.MQ.Reconnect.Max, seconds(30));
  // Also fixes how durations print: zero as 0s, and 30 seconds as 30s.
  const std::string dump = FormatConfig(c);
  EXPECT_NE(dump.find("Buffer:{Memory:0 MemoryLimit:2 Dir:/var/spool/d1 Disk:16 Fsync:0s} Reconnect:{Max:30s}"),
            std::string::npos)
      << dump;

  // Needed for the next check: MQ.BUFFER.MEMORY is still "0" and, beating the file, would hide the
  // -1 that has to be refused.
  env_.clear();
  File("mq: {buffer: {memory: -1}}\n");
  EXPECT_EQ(Failure().first, 1);
}

TEST_F(ConfigTest, DumpMasksPasswords) {
  File("mq: {mqtt: {password: hunter2}, rabbit: {password: s3cr3t}}\nserviceId: s1\n");
  const std::string dump = FormatConfig(Decoded());
  // Searching the whole dump for the secrets catches a leak anywhere, not just in the password
  // fields.
  EXPECT_EQ(dump.find("hunter2"), std::string::npos);
  EXPECT_EQ(dump.find("s3cr3t"), std::string::npos);
  EXPECT_NE(dump.find("Password:******"), std::string::npos);
  // A setting left empty still appears, with nothing after its colon.
  EXPECT_NE(dump.find("{ServiceID:s1 GroupID: Project:default "), std::string::npos) << dump;
  // The default of 600 seconds, printed in minutes and seconds.
  EXPECT_NE(dump.find("Timeout:10m0s"), std::string::npos) << dump;
}

TEST_F(ConfigTest, DumpShowsEverySettingOnce) {
  // Nearly every setting gets a value of its own, many of them counting upwards, so that two
  // swapped fields show up in the comparison. A new setting in the record has to be added both
  // here and to the expected text. A password that is set prints as ******, one that is not prints
  // as nothing, so the dump still tells which of them are configured.
  File(R"(serviceId: s1
groupId: g1
project: p1
driver: {id: d1, name: n1}
driverGrpc: {host: dm, port: 1, health: {requestTime: 2s, retry: 3}, waitTime: 4s, timeout: 5s, limit: 6,
  maxRequests: 7, tls: {serverName: dm.plant, insecureSkipVerify: true, keyPassword: kp}}
log: {level: 5, format: text, output: file, outputFile: /tmp/l.log, maxAge: 8, rotationTime: 9, rotationSize: 10,
  rotationCount: 11, syslog: {serviceName: sn, projectId: pi}}
mq:
  type: kafka
  timeout: 12s
  mqtt: {host: mh, port: 13, username: mu, password: mp, keepAlive: 14, connectTimeout: 15, protocolVersion: 5,
    qos: 1}
  rabbit: {host: rh, port: 16, username: ru, password: rp, vHost: v, exchange: e, queue: q, confirm: true}
  kafka: {brokers: [k1, k2], version: 2.1.0, groupId: kg, clientId: kc, maxOpenRequests: 17, balancer: Hash,
    partition: 18, autoCommit: false, requiredAcks: all, idempotent: true,
    sasl: {mechanism: scram-sha-512, username: ku, password: kpw}}
  buffer: {memory: 19, memoryLimit: 20, dir: /tmp/spool, disk: 21, fsync: 22ms}
  reconnect: {max: 23s}
pprof: {enable: true, host: ph, port: "24"}
script: {timerTimeout: 25s, memoryLimit: 26, stackSize: 27, moduleRoot: /m}
metrics: {enable: true, host: xh, port: 28}
)");
  // Every setting of the record, in the record's order, passwords masked.
  EXPECT_EQ(FormatConfig(Decoded()),
            "{ServiceID:s1 GroupID:g1 Project:p1 Driver:{ID:d1 Name:n1}"
            " DriverGrpc:{Host:dm Port:1 Health:{RequestTime:2s Retry:3}"
            " WaitTime:4s Timeout:5s Limit:6 MaxRequests:7 Tls:{Enable:false CA: Cert: Key: KeyPassword:******"
            " KeyPasswordFile: ServerName:dm.plant InsecureSkipVerify:true}}"
            " Log:{Level:5 Format:text Output:file OutputFile:/tmp/l.log MaxAge:8 RotationTime:9 RotationSize:10"
            " RotationCount:11 Syslog:{ServiceName:sn ProjectId:pi}}"
            " MQ:{Type:kafka Timeout:12s MQTT:{Host:mh Port:13 Username:mu Password:****** PasswordFile: KeepAlive:14"
            " ConnectTimeout:15 ProtocolVersion:5 QoS:1"
            " Tls:{Enable:false CA: Cert: Key: KeyPassword: KeyPasswordFile: ServerName: InsecureSkipVerify:false}}"
            " Rabbit:{Host:rh Port:16 Username:ru Password:****** PasswordFile: VHost:v Exchange:e Queue:q Confirm:true"
            " Tls:{Enable:false CA: Cert: Key: KeyPassword: KeyPasswordFile: ServerName: InsecureSkipVerify:false}}"
            " Kafka:{Brokers:[k1 k2] Version:2.1.0 GroupID:kg ClientID:kc MaxOpenRequests:17 Balancer:Hash"
            " Partition:18 AutoCommit:false RequiredAcks:all Idempotent:true"
            " Tls:{Enable:false CA: Cert: Key: KeyPassword: KeyPasswordFile: ServerName: InsecureSkipVerify:false}"
            " Sasl:{Mechanism:SCRAM-SHA-512 Username:ku Password:****** PasswordFile:}}"
            " Buffer:{Memory:19 MemoryLimit:20 Dir:/tmp/spool Disk:21 Fsync:22ms}"
            " Reconnect:{Max:23s}}"
            " Pprof:{Enable:true Host:ph Port:24}"
            " Script:{TimerTimeout:25s MemoryLimit:26 StackSize:27 ModuleRoot:/m}"
            " Metrics:{Enable:true Host:xh Port:28}}");
}

TEST_F(ConfigTest, SecretsComeFromTheFilesTheirFileKeysName) {
  // A directory apart from dir_, so that the secrets do not lie where the configuration file is
  // searched for.
  const testsupport::TempDir secrets;
  const std::string mqtt = secrets.Write("mqtt", "s3cret-mqtt\r\n");
  // More than one line break at the end is removed, not just the last.
  const std::string sasl = secrets.Write("sasl", "s3cret-kafka\n\n");
  secrets.Write("rabbit", "s3cret-rabbit");
  // Nothing is left of this file once the line break is removed, so it has to be refused as empty
  // instead of giving an empty password.
  const std::string empty = secrets.Write("empty", "\n");
  // Variables in a path are resolved through the same lookup as the settings, so env_ supplies
  // this one. The file below uses both spellings, $NAME and ${NAME}.
  env_["CREDENTIALS_DIRECTORY"] = secrets.path();
  File("mq:\n  mqtt: {passwordFile: " + mqtt +
       "}\n  rabbit: {passwordFile: $CREDENTIALS_DIRECTORY/rabbit}\n"
       "  kafka: {sasl: {mechanism: PLAIN, username: u, passwordFile: '${CREDENTIALS_DIRECTORY}/sasl'}}\n");
  Config c = Decoded();
  EXPECT_EQ(c.MQ.MQTT.Password, "s3cret-mqtt");  // line breaks at the end removed
  EXPECT_EQ(c.MQ.Rabbit.Password, "s3cret-rabbit");
  EXPECT_EQ(c.MQ.Kafka.Sasl.Password, "s3cret-kafka");
  const std::string dump = FormatConfig(c);
  // The three secrets share the beginning "s3cret", so one search covers them all. The path of the
  // file is shown, the password read from it is not.
  EXPECT_EQ(dump.find("s3cret"), std::string::npos) << dump;
  EXPECT_NE(dump.find("Password:****** PasswordFile:" + mqtt), std::string::npos) << dump;

  // The environment names the file as it names any key.
  File("serviceId: s1\n");
  env_["MQ.MQTT.PASSWORDFILE"] = mqtt;
  EXPECT_EQ(Decoded().MQ.MQTT.Password, "s3cret-mqtt");
  // Left in place, this variable would beat the file in the cases below and point the MQTT
  // password at a good file.
  env_.erase("MQ.MQTT.PASSWORDFILE");

  // Unlike the messages for wrong types, these spell the key as the documentation of the settings
  // would, with capitals: passwordFile, not passwordfile. Setting a password and its file together
  // is an error; neither takes precedence.
  const struct {
    std::string yaml;
    std::string want;
  } bad[] = {
      {"mq: {mqtt: {password: p, passwordFile: " + mqtt + "}}",
       "'mq.mqtt.password' and 'mq.mqtt.passwordFile' are both set; keep one of them"},
      {"mq: {rabbit: {passwordFile: /nowhere/secret}}",
       "'mq.rabbit.passwordFile': /nowhere/secret: cannot read: No such file or directory"},
      {"mq: {mqtt: {passwordFile: " + empty + "}}", "'mq.mqtt.passwordFile': " + empty + ": the file is empty"},
      {"driverGrpc: {tls: {keyPassword: k, keyPasswordFile: " + mqtt + "}}",
       "'driverGrpc.tls.keyPassword' and 'driverGrpc.tls.keyPasswordFile' are both set"},
      {"mq: {kafka: {tls: {keyPasswordFile: " + secrets.path() + "}}}",
       "'mq.kafka.tls.keyPasswordFile': " + secrets.path() + ": cannot read: it is a directory"},
  };
  for (const auto& b : bad) {
    File(b.yaml + "\n");
    const auto [code, text] = Failure();
    EXPECT_EQ(code, 1) << b.yaml;
    // The header and the first entry are matched as one text, so the expected mistake must be the
    // single one reported.
    EXPECT_NE(text.find("配置解析错误: 1 value is wrong:\n* " + b.want), std::string::npos) << text;
  }

  // With the variable gone the path cannot be resolved. The message shows it as written in the
  // file, together with the name that is missing.
  env_.erase("CREDENTIALS_DIRECTORY");
  File("mq: {rabbit: {passwordFile: $CREDENTIALS_DIRECTORY/rabbit}}\n");
  EXPECT_NE(Failure().second.find("'mq.rabbit.passwordFile': $CREDENTIALS_DIRECTORY/rabbit: CREDENTIALS_DIRECTORY "
                                  "is not set"),
            std::string::npos)
      << Failure().second;
}

TEST_F(ConfigTest, KafkaSaslMechanismIsCheckedAtStart) {
  File("mq: {kafka: {sasl: {mechanism: scram-sha-256, username: u, password: p}}}\n");
  // Written in small letters, stored in the standard capital form, so later code can compare it
  // directly.
  EXPECT_EQ(Decoded().MQ.Kafka.Sasl.Mechanism, "SCRAM-SHA-256");
  // Mechanism and user name need each other: each half alone is refused, as is a mechanism outside
  // the three supported ones.
  const struct {
    const char* yaml;
    const char* want;
  } bad[] = {
      {"mq: {kafka: {sasl: {mechanism: GSSAPI, username: u, password: p}}}",
       "'mq.kafka.sasl.mechanism' should be PLAIN, SCRAM-SHA-256 or SCRAM-SHA-512, not \"GSSAPI\""},
      {"mq: {kafka: {sasl: {username: u, password: p}}}", "'mq.kafka.sasl.mechanism' is needed with a SASL user name"},
      {"mq: {kafka: {sasl: {mechanism: PLAIN, password: p}}}",
       "'mq.kafka.sasl.username' is needed with 'mq.kafka.sasl.mechanism'"},
  };
  for (const auto& b : bad) {
    File(std::string(b.yaml) + "\n");
    const auto [code, text] = Failure();
    EXPECT_EQ(code, 1) << b.yaml;
    EXPECT_NE(text.find(b.want), std::string::npos) << text;
  }
}

// The default port depends on whether TLS is on, so it can be settled only after the file and the
// environment are merged. In the last case the environment alone turns on TLS for RabbitMQ, giving
// 5671, while the MQTT port it sets, 9000, is kept although TLS is on.
TEST_F(ConfigTest, TlsPortsWhenNoPortIsGiven) {
  const struct {
    std::string yaml;
    std::map<std::string, std::string> env;
    int64_t mqtt, rabbit;
  } cases[] = {
      {"serviceId: s1", {}, 1883, 5672},
      {"mq: {mqtt: {tls: {enable: true}}, rabbit: {tls: {enable: true}}}", {}, 8883, 5671},
      {"mq: {mqtt: {port: 1884, tls: {enable: true}}, rabbit: {port: 5673, tls: {enable: true}}}", {}, 1884, 5673},
      {"mq: {mqtt: {tls: {enable: true}}}", {{"MQ.MQTT.PORT", "9000"}, {"MQ.RABBIT.TLS.ENABLE", "true"}}, 9000, 5671},
  };
  for (const auto& c : cases) {
    File(c.yaml + "\n");
    // Replaces the whole environment, so nothing carries over from the case before.
    env_ = c.env;
    const Config cfg = Decoded();
    EXPECT_EQ(cfg.MQ.MQTT.Port, c.mqtt) << c.yaml;
    EXPECT_EQ(cfg.MQ.Rabbit.Port, c.rabbit) << c.yaml;
  }
}

TEST_F(ConfigTest, CertificatesOfTheLinksInUseAreCheckedAtStart) {
  const testsupport::TestCerts certs;
  ASSERT_TRUE(certs.made());
  // One complete TLS block used for two links. The key is encrypted and its password comes from a
  // file, so accepting it requires reading that file before the key.
  const std::string good = "{enable: true, ca: " + certs.Path("ca.pem") + ", cert: " + certs.Path("client.pem") +
                           ", key: " + certs.Path("client-encrypted.key") +
                           ", keyPasswordFile: " + certs.Path("client.pass") + "}";
  // No mq.type is given, so the default mqtt is the broker link in use, and the RabbitMQ block
  // with its missing CA file must not matter.
  File("driverGrpc: {tls: " + good + "}\nmq: {mqtt: {host: localhost, tls: " + good +
       "}, rabbit: {tls: {enable: true, ca: /nowhere/ca.pem}}}\n");
  Config c = Decoded();  // the RabbitMQ block is not in use: not read
  EXPECT_EQ(c.MQ.MQTT.Tls.KeyPassword, TestCerts::kKeyPassword);
  EXPECT_EQ(c.DriverGrpc.Tls.KeyPassword, TestCerts::kKeyPassword);

  // A text may hold several mistakes, and they must be reported together: the second case has one
  // in the manager's block and one in MQTT's. The first case is the RabbitMQ block accepted above,
  // refused now that mq.type selects it.
  const struct {
    std::string yaml;
    std::vector<std::string> want;
  } bad[] = {
      {"mq: {type: rabbit, rabbit: {tls: {enable: true, ca: /nowhere/ca.pem}}}",
       {"'mq.rabbit.tls.ca': /nowhere/ca.pem: cannot read: No such file or directory"}},
      {"driverGrpc: {tls: {enable: true, cert: " + certs.Path("client.pem") + ", key: " + certs.Path("server.key") +
           "}}\nmq: {mqtt: {tls: {enable: true, cert: " + certs.Path("client.pem") +
           ", key: " + certs.Path("client-encrypted.key") + ", keyPassword: nope}}}",
       {"'driverGrpc.tls.key': " + certs.Path("server.key") + " does not belong to the certificate " +
            certs.Path("client.pem"),
        "'mq.mqtt.tls.keyPassword': wrong password for the key " + certs.Path("client-encrypted.key")}},
      {"mq: {mqtt: {host: 10.0.0.5, tls: {enable: true, serverName: broker.plant}}}",
       {"'mq.mqtt.tls.serverName': the MQTT client checks the broker's certificate against 'mq.mqtt.host' "
        "(\"10.0.0.5\") only"}},
      {"mq: {type: kafka, kafka: {tls: {enable: true, serverName: broker.plant}}}",
       {"'mq.kafka.tls.serverName': not supported"}},
  };
  for (const auto& b : bad) {
    File(b.yaml + "\n");
    const auto [code, text] = Failure();
    EXPECT_EQ(code, 1) << b.yaml;
    // The number in the header must equal the number of expected entries. The match stops at
    // "value", so it holds for one and for several.
    EXPECT_NE(text.find(fmt::format("配置解析错误: {} value", b.want.size())), std::string::npos) << text;
    // Each entry stands on a line of its own after "* ", in whatever order.
    for (const std::string& w : b.want) EXPECT_NE(text.find("\n* " + w), std::string::npos) << text;
  }
}

// Copying a Config takes the group id as it is at that moment. The copy has its own value, so the
// later Set on the original does not reach it.
TEST(AtomicTextTest, ReplacedAsOneValue) {
  Config c;
  c.GroupID.Set("g1");
  Config copy = c;
  c.GroupID.Set("g2");
  EXPECT_EQ(copy.GroupID.Get(), "g1");
  EXPECT_EQ(c.GroupID.Get(), "g2");
}

}  // namespace
}  // namespace sdk
