// The driver binary as a user starts it: flags, configuration directory,
// environment, a real broker, signals, exit statuses.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>

#include "support/broker.h"
#include "support/process.h"
#include "support/tls_files.h"

namespace {

using testsupport::Process;
using testsupport::TempDir;
using testsupport::TestCerts;

// The environment of a test run: no stray settings from the caller's shell.
std::map<std::string, std::optional<std::string>> Env(std::map<std::string, std::optional<std::string>> extra = {}) {
  // An entry with nullopt takes the variable out of the child's environment, so the driver sees
  // only the file and what the test sets.
  std::map<std::string, std::optional<std::string>> env = {
      {"CONFIG_PORT", std::nullopt},      {"SERVICEID", std::nullopt},    {"DRIVER.ID", std::nullopt},
      {"MQ.MQTT.PASSWORD", std::nullopt}, {"MQ.MQTT.PORT", std::nullopt}, {"LOG.LEVEL", std::nullopt},
  };
  // Applied after the defaults, so a test can set a variable that is otherwise removed, such as
  // CONFIG_PORT to "x".
  for (auto& [k, v] : extra) env[k] = v;
  return env;
}

// A configuration with a working broker login but no listening port. The extra text is appended at
// the top level, so it must start in the first column and be whole YAML lines. A test that needs
// the driver to get past the port check adds a server section.
std::string Config(const std::string& extra = "") {
  return "serviceId: s1\nproject: p1\ndriver: {id: d1, name: n1}\n"
         "mq:\n  mqtt:\n    host: 127.0.0.1\n    port: " +
         std::to_string(testsupport::MqttPort()) + "\n    username: admin\n    password: \"" +
         testsupport::MqttPassword() + "\"\n" + extra;
}

TEST(ProcessTest, StartsConnectsAndExitsCleanlyOnSignal) {
  // Both signals must lead to the same orderly stop with status 0.
  for (int sig : {SIGTERM, SIGINT}) {
    TempDir dir;
    dir.Write("config.yaml", Config("server: {port: 9100}\nlog: {level: 5}\n"));
    Process p({testsupport::DriverBinary(), "--config", dir.path()}, Env());
    // The signal is held back until the broker connection is logged, so the stop is that of a
    // running driver and not of one still starting.
    ASSERT_TRUE(p.WaitForOutput("MQTT 已连接", std::chrono::seconds(20))) << p.Output();
    p.Signal(sig);
    const auto exit = p.Wait();
    EXPECT_EQ(exit.code, 0) << exit.out << exit.err;
    // The version is logged first, through the logger as it is before configuration.
    EXPECT_NE(exit.err.find("msg=\"版本: v"), std::string::npos) << exit.err;
    // The early lines go to standard error as key=value text; the configured logger, checked
    // below, writes JSON to standard output.
    EXPECT_NE(exit.err.find("module=启动驱动"), std::string::npos);
    // The configured JSON logger: debug dump with masked password, then the stop.
    EXPECT_NE(exit.out.find("\"msg\":\"配置: {ServiceID:s1 "), std::string::npos) << exit.out;
    // The dump just found prints the whole configuration, so the real password is looked for and
    // must be absent.
    EXPECT_EQ(exit.out.find(testsupport::MqttPassword()), std::string::npos);
    // The stop line names the signal in words: SIGTERM as "terminated", SIGINT as "interrupt".
    EXPECT_NE(exit.out.find(sig == SIGTERM ? "关闭服务: 信号=terminated" : "关闭服务: 信号=interrupt"),
              std::string::npos)
        << exit.out;
  }
}

// One run of the binary per row, each ending by itself. Status 1 stands for a configuration or
// broker that can't be used, status 2 for the command line, which includes --help. Some rows fix
// an order or a limit: DRIVER.ID in the environment doesn't replace an id missing from the file,
// and the warning about a mistyped key is printed even though the login then fails.
TEST(ProcessTest, FailurePathsGiveTheirTextsAndStatuses) {
  const struct {
    const char* name;
    std::string yaml;  // empty: no configuration file at all
    // Merged over the cleaned environment by Env, so a row lists only what it changes.
    std::map<std::string, std::optional<std::string>> env;
    std::vector<std::string> args;
    int code;
    // A part of the output that must appear. In the CONFIG_PORT row the quotes around x carry
    // backslashes, because the text is searched as it stands escaped in the log line.
    std::string text;
  } cases[] = {
      {"no port", Config(), {}, {}, 1, "未找到驱动监听端口配置"},
      {"bad CONFIG_PORT",
       Config("server: {port: 9100}\n"),
       {{"CONFIG_PORT", "x"}},
       {},
       1,
       "解析环境变量监听端口 [CONFIG_PORT=x] 失败, \\\"x\\\" is not a decimal integer"},
      {"no file", "", {}, {}, 1, "读取配置错误, no file named \"config\" in"},
      {"bad yaml", "a: [", {}, {}, 1, "读取配置错误, "},
      {"wrong type", Config("driverGrpc: {port: abc}\n"), {}, {}, 1, "配置解析错误: 1 value is wrong:"},
      {"unknown flag", Config(), {}, {"--bogus=1"}, 2, "unknown option: --bogus"},
      {"help", Config(), {}, {"--help"}, 2, "usage: udp-driver [--name value | --name=value]..."},
      {"no service id", "driver: {id: d1, name: n1}\nserver: {port: 1}\n", {}, {}, 1, "服务id不能为空"},
      {"driver id only from env",
       "serviceId: s\ndriver: {name: n1}\nserver: {port: 1}\n",
       {{"DRIVER.ID", "d1"}},
       {},
       1,
       "驱动id或name不能为空"},
      {"unknown queue", Config("server: {port: 1}\nmq: {type: amqp}\n"), {}, {}, 1, "初始化消息队列错误,未知mq类型"},
      {"broker refuses",
       Config("server: {port: 1}\n"),
       {{"MQ.MQTT.PASSWORD", "wrong"}},
       {},
       1,
       "初始化消息队列错误,the MQTT broker tcp://127.0.0.1:" + std::to_string(testsupport::MqttPort()) +
           " refused the connection (return code 5, not authorised): the user name or password is wrong"},
      {"a typo is warned about before the login fails",
       Config("server: {port: 1}\nmetrics: {enabel: true}\n"),
       {{"MQ.MQTT.PASSWORD", "wrong"}},
       {},
       1,
       "unknown key metrics.enabel; did you mean metrics.enable?"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    // With an empty yaml the new directory stays empty, which is what the "no file" row needs.
    if (!c.yaml.empty()) dir.Write("config.yaml", c.yaml);
    std::vector<std::string> argv = {testsupport::DriverBinary(), "--config", dir.path()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const auto exit = testsupport::Run(argv, Env(c.env));
    EXPECT_EQ(exit.code, c.code) << c.name << "\n" << exit.out << exit.err;
    // The streams are joined because the rows fail at different stages and don't all report to the
    // same one.
    EXPECT_NE((exit.out + exit.err).find(c.text), std::string::npos) << c.name << "\n" << exit.out << exit.err;
  }
}

// --check reads the configuration as start-up does, lists every problem and
// connects to nothing (the broker and the driver manager named are not there).
TEST(ProcessTest, CheckListsEveryProblemWithoutConnecting) {
  const int nobody = testsupport::FreeTcpPort();
  // The broker and the manager both point at the unused port, so an attempt to connect to either
  // would fail.
  const std::string unreachable = "mq: {mqtt: {host: 127.0.0.1, port: " + std::to_string(nobody) +
                                  "}}\ndriverGrpc: {host: 127.0.0.1, port: " + std::to_string(nobody) + "}\n";
  TempDir good;
  good.Write("config.yaml",
             "serviceId: s1\ndriver: {id: d1, name: n1}\nserver: {port: 9100, loops: 2}\n" + unreachable);
  const auto ok = testsupport::Run({testsupport::DriverBinary(), "--check", "--config", good.path()}, Env());
  // Status 0 with nobody listening shows that the check made no connection its result depends on.
  EXPECT_EQ(ok.code, 0) << ok.out << ok.err;
  EXPECT_NE(ok.out.find("configuration file: " + good.path() + "/config.yaml"), std::string::npos) << ok.out;
  EXPECT_NE(ok.out.find("no problem found"), std::string::npos) << ok.out;

  TempDir bad;
  // Nine faults in one file. The misspelt sever section holds the port, so the real server
  // section, with only loops, also lacks one: a single typo yields both an unknown key and a
  // missing port. The service id and the driver id are left out altogether.
  bad.Write("config.yaml",
            "driver: {name: n1}\nsever: {port: 9100}\nmetrics: {enabel: true}\n"
            "mq: {type: amqp, mqtt: {pasword: x}}\ndriverGrpc: {port: abc}\nserver: {loops: 0}\n");
  const auto problems = testsupport::Run({testsupport::DriverBinary(), "--check", "--config", bad.path()}, Env());
  EXPECT_EQ(problems.code, 1) << problems.out << problems.err;
  // Nine problem texts and the total. A new rule that this file breaks changes the total, so the
  // count has to be kept in step.
  for (const char* want : {
           "problem: 配置解析错误: 1 value is wrong:\n* ",
           "problem: unknown key sever; did you mean server?",
           "problem: unknown key metrics.enabel; did you mean metrics.enable?",
           "problem: unknown key mq.mqtt.pasword; did you mean mq.mqtt.password?",
           "problem: 服务id不能为空",
           "problem: 驱动id或name不能为空",
           "problem: 未找到驱动监听端口配置",
           "problem: 配置 server.loops 无效: 0",
           "problem: 未知mq类型: mq.type is 'amqp'",
           "9 problems",
       }) {
    EXPECT_NE(problems.out.find(want), std::string::npos) << want << "\n" << problems.out;
  }

  TempDir none;
  // Without a file the check still reports in its own "problem:" form and exits with 1.
  const auto missing = testsupport::Run({testsupport::DriverBinary(), "--check", "--config", none.path()}, Env());
  EXPECT_EQ(missing.code, 1);
  EXPECT_NE(missing.out.find("problem: 读取配置错误, no file named \"config\""), std::string::npos) << missing.out;
}

TEST(ProcessTest, VersionNamesTheDriverAndItsLibrariesWithoutAConfiguration) {
  TempDir empty;
  // The directory is empty, so status 0 shows that --version needs no configuration.
  const auto v = testsupport::Run({testsupport::DriverBinary(), "--version", "--config", empty.path()}, Env());
  EXPECT_EQ(v.code, 0) << v.out << v.err;
  // The script engine and the JavaScript libraries are pinned to exact versions, so an upgrade of
  // one has to be repeated here. The entries that end in a dot fix only the leading number.
  for (const char* want : {"udp-driver v", "script engine: QuickJS 2025-04-26", "lodash 4.17.21", "moment 2.29.4",
                           "gRPC 1.", "MQTT: Paho C client 1.", "RabbitMQ: rabbitmq-c 0.", "Kafka: librdkafka 2."}) {
    EXPECT_NE(v.out.find(want), std::string::npos) << want << "\n" << v.out;
  }
}

// The broker link over TLS with a client certificate whose key is encrypted,
// every secret read from a file; then certificate problems at start-up.
TEST(ProcessTest, TlsLinkWithSecretsFromFilesAndCertificateProblemsAtStart) {
  const testsupport::TestCerts certs;
  // Everything below reads these files, so the test stops here if they couldn't be made.
  ASSERT_TRUE(certs.made());
  // A distinctive value, so that a search of the output for it can't match by accident.
  const std::string password = "broker-secret-9";
  // require_certificate makes the broker turn away clients without a certificate; the row "client
  // certificate missing" relies on it.
  testsupport::TestBroker broker({"cafile " + certs.Path("ca.pem"), "certfile " + certs.Path("server.pem"),
                                  "keyfile " + certs.Path("server.key"), "require_certificate true"});
  ASSERT_TRUE(broker.Start({{"admin", password}}));
  TempDir secrets;
  // The file ends in a newline, but the broker knows the password without it. The login succeeds
  // only if the driver drops the line end.
  const std::string password_file = secrets.Write("mqtt-password", password + "\n");
  // Builds a configuration that differs only in its tls value, an inline YAML mapping. The
  // password is given by file name, never in the text.
  const auto config = [&](const std::string& tls) {
    return "serviceId: s1\nproject: p1\ndriver: {id: d1, name: n1}\nserver: {port: 9100}\nlog: {level: 5}\n"
           "mq:\n  mqtt:\n    host: 127.0.0.1\n    port: " +
           std::to_string(broker.port()) + "\n    username: admin\n    passwordFile: " + password_file +
           "\n    tls: " + tls + "\n";
  };
  // The client key is encrypted and its password also comes from a file, so a connection proves
  // that both files were read.
  const std::string good = "{enable: true, ca: " + certs.Path("ca.pem") + ", cert: " + certs.Path("client.pem") +
                           ", key: " + certs.Path("client-encrypted.key") +
                           ", keyPasswordFile: " + certs.Path("client.pass") + "}";
  {
    TempDir dir;
    dir.Write("config.yaml", config(good));
    Process p({testsupport::DriverBinary(), "--config", dir.path()}, Env());
    ASSERT_TRUE(p.WaitForOutput("MQTT 已连接", std::chrono::seconds(20))) << p.Output();
    p.Signal(SIGTERM);
    const auto exit = p.Wait();
    EXPECT_EQ(exit.code, 0) << exit.out << exit.err;
    // Both streams are searched, since early and configured logging go to different ones.
    const std::string all = exit.out + exit.err;
    EXPECT_EQ(all.find(password), std::string::npos) << "the broker password shows";
    EXPECT_EQ(all.find(TestCerts::kKeyPassword), std::string::npos) << "the key password shows";
    // The dump masks the values but shows the file names, so a reader can tell where a secret came
    // from.
    EXPECT_NE(exit.out.find("Password:****** PasswordFile:" + password_file), std::string::npos) << exit.out;
    EXPECT_NE(exit.out.find("KeyPassword:****** KeyPasswordFile:" + certs.Path("client.pass")), std::string::npos);
  }

  const std::string wrong_pass = secrets.Write("wrong-pass", "nope\n");
  // A second broker whose certificate has run out. It doesn't ask for a client certificate, so the
  // expiry is what the handshake fails on.
  testsupport::TestBroker expired(
      {"certfile " + certs.Path("server-expired.pem"), "keyfile " + certs.Path("server.key")});
  ASSERT_TRUE(expired.Start());
  // The first three rows fail while the files named in the configuration are read and are reported
  // under the setting's key. The last two pass that stage and fail in the TLS handshake, where the
  // text names the host and port instead.
  const struct {
    const char* name;
    std::string tls;
    std::string env_port;  // the broker to dial instead, when set
    std::string text;
  } cases[] = {
      {"CA file missing", "{enable: true, ca: /nowhere/ca.pem}", "",
       "配置解析错误: 1 value is wrong:\n* 'mq.mqtt.tls.ca': /nowhere/ca.pem: cannot read: No such file or directory"},
      {"wrong key password",
       "{enable: true, cert: " + certs.Path("client.pem") + ", key: " + certs.Path("client-encrypted.key") +
           ", keyPasswordFile: " + wrong_pass + "}",
       "", "* 'mq.mqtt.tls.keyPasswordFile': wrong password for the key " + certs.Path("client-encrypted.key")},
      {"key of another certificate",
       "{enable: true, cert: " + certs.Path("client.pem") + ", key: " + certs.Path("server.key") + "}", "",
       "* 'mq.mqtt.tls.key': " + certs.Path("server.key") + " does not belong to the certificate " +
           certs.Path("client.pem")},
      {"client certificate missing", "{enable: true, ca: " + certs.Path("ca.pem") + "}", "",
       "初始化消息队列错误,MQTT TLS 握手失败: 127.0.0.1:" + std::to_string(broker.port()) +
           ": the server requires a client certificate and none is configured"},
      {"expired server certificate", good, std::to_string(expired.port()),
       "初始化消息队列错误,MQTT TLS 握手失败: 127.0.0.1:" + std::to_string(expired.port()) +
           ": the server's certificate expired on 2020-01-02 00:00:00 UTC"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    dir.Write("config.yaml", config(c.tls));
    std::map<std::string, std::optional<std::string>> env;
    // The override reaches the expired broker through the environment; otherwise the port in the
    // file, that of the first broker, applies.
    if (!c.env_port.empty()) env["MQ.MQTT.PORT"] = c.env_port;
    const auto exit = testsupport::Run({testsupport::DriverBinary(), "--config", dir.path()}, Env(env));
    EXPECT_EQ(exit.code, 1) << c.name << "\n" << exit.out << exit.err;
    EXPECT_NE(exit.err.find(c.text), std::string::npos) << c.name << "\n" << exit.out << exit.err;
  }
}

}  // namespace
