// Commands through the driver object over real loopback UDP: the device side
// is a test socket; the command script builds the datagram.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "logger/memory_sink.h"
#include "scriptenv/vm.h"
#include "service/fakes.h"
#include "service/udp_driver.h"
#include "support/process.h"

namespace service {
namespace {

using testing_fakes::Device;
using testing_fakes::FakeApp;

const char* kParse = "function handler(c, d) { return []; }";

// One table "t1" with the given command script and devices.
std::string Config(const std::string& command, const std::vector<nlohmann::json>& devices,
                   const nlohmann::json& table = {}) {
  // The table's settings come into being on first use, as indexing a null JSON value makes it an
  // object. Passing no extra settings leaves table null, and the loop over it then runs zero
  // times.
  nlohmann::json t = {{"id", "t1"}, {"devices", nlohmann::json(devices)}};
  t["device"]["settings"]["commandHandler"] = command;
  // Copied after the command script, so an entry of the same name in table replaces it.
  for (auto& [k, v] : table.items()) t["device"]["settings"][k] = v;
  // The braces around t make an array of one table, which the test that renames the table to t2
  // relies on when it indexes element 0.
  nlohmann::json j = {{"device", {{"settings", {{"parseHandler", kParse}}}}}, {"tables", {t}}};
  return j.dump();
}

// Entries of extra are written last and so replace host or port if they have the same name.
nlohmann::json Dev(const std::string& id, const std::string& host, int port, nlohmann::json extra = {}) {
  nlohmann::json s = {{"host", host}, {"port", port}};
  for (auto& [k, v] : extra.items()) s[k] = v;
  return {{"id", id}, {"device", {{"settings", s}}}};
}

const char* kCommand = R"({"id":"c1","name":"open","ops":[{"offset":2,"value":7,"dataType":"uint16"}]})";

class CommandTest : public ::testing::Test {
 protected:
  // The sink becomes the default logger before the driver is made, so that the driver's lines are
  // recorded from the beginning.
  CommandTest() {
    logger::SetDefault(logger::testing::MakeLogger(sink_, true, {}, logger::InfoLevel));
    driver_ = NewUDPDriver(testsupport::FreeUdpPort());
  }
  // Runs before the members are destroyed, so the driver stops while app_ and device_ still exist.
  // The result is dropped, as stopping may fail without spoiling the test.
  ~CommandTest() override { (void)driver_->Stop(core::Context(), app_); }

  // May be called again on a running driver, which several tests do without a Stop in between; the
  // new configuration replaces the old one. A failed assertion here returns only from this helper,
  // and the calling test goes on.
  void Start(const std::string& config) {
    auto st = driver_->Start(core::Context(), app_, config);
    ASSERT_TRUE(st.ok()) << st.message();
  }
  // The table is 't1' and the serial number 's-1' in each call, and the expected texts below count
  // on both.
  core::Result<sdk::ResultValue> Run(const std::string& device, const std::string& command = kCommand,
                                     const core::Context& ctx = core::Context()) {
    return driver_->Run(ctx, app_, sdk::Command{"t1", device, "s-1", command});
  }
  bool Logged(const std::string& text) {
    for (const auto& r : sink_->records()) {
      if (r.find(text) != std::string::npos) return true;
    }
    return false;
  }

  std::shared_ptr<logger::testing::MemorySink> sink_ = std::make_shared<logger::testing::MemorySink>();
  FakeApp app_;
  std::shared_ptr<UdpDriver> driver_;
  // Receive gives the bytes and the sender's port, and a port of 0 when nothing arrived in time.
  Device device_;
};

std::string AsText(const std::vector<uint8_t>& b) { return std::string(b.begin(), b.end()); }

TEST_F(CommandTest, ScriptSeesItsArgumentsAndOnlyTheViewIsSent) {
  // The script returns a slice of a larger buffer. If the whole storage were sent, the datagram
  // would start with 'xx' and end with 'yy'. The host is configured with blanks and a tab around
  // it, and the script must see it trimmed.
  Start(Config(R"(
function handler(client, serialNo, table, deviceId, deviceIp, devicePort, command) {
  const text = JSON.stringify([serialNo, table, deviceId, deviceIp, devicePort, command.id,
                               command.ops[0].Value, command.ops[0].Length, command.ops[0].index]);
  const big = Buffer.from('xx' + text + 'yy');
  return big.slice(2, big.length - 2);
})",
               {Dev("d1", "  127.0.0.1 \t", device_.port())}));
  auto r = Run("d1");
  ASSERT_TRUE(r.ok()) << r.status().message();
  EXPECT_EQ(*r, nlohmann::json::object());
  auto [bytes, from] = device_.Receive();
  // The command's 'value' 7 reaches the script as Value, and the absent length as Length 0. The
  // script's index is undefined, which JSON.stringify writes as null inside an array.
  EXPECT_EQ(AsText(bytes), fmt::format(R"(["s-1","t1","d1","127.0.0.1",{},"c1",7,0,null])", device_.port()));
  std::lock_guard lk(app_.mu);
  ASSERT_EQ(app_.logs.size(), 1u);
  EXPECT_EQ(app_.logs[0].level, "info");
  EXPECT_EQ(app_.logs[0].message, "发送指令成功");
  EXPECT_EQ(app_.logs[0].table, "t1");
  EXPECT_EQ(app_.logs[0].id, "d1");
}

TEST_F(CommandTest, ClientSendGoesFirstAndItsFailuresCanBeCaught) {
  // The doubled braces are literal ones for fmt::format, and the single pair takes the device's
  // port. The second send passes the number 5 instead of a buffer; it throws, and the caught
  // message travels back in the returned datagram.
  Start(Config(fmt::format(R"(
function handler(client, s, t, d, ip, port) {{
  client.send(ip, {}, Buffer.from('first'));
  let msg = '';
  try {{ client.send(ip, port, 5); }} catch (e) {{ msg = e.message; }}
  return Buffer.from('second:' + msg);
}})",
                           device_.port()),
               {Dev("d1", "127.0.0.1", device_.port())}));
  ASSERT_TRUE(Run("d1").ok());
  // client.send transmits while the script is still running, so its datagram arrives before the
  // returned one.
  EXPECT_EQ(AsText(device_.Receive().first), "first");
  EXPECT_EQ(AsText(device_.Receive().first), "second:发送的数据不是 Buffer 对象");
}

TEST_F(CommandTest, DatagramLeavesFromTheConfiguredLocalAddress) {
  const int local = testsupport::FreeUdpPort();
  // localHost comes from the table and localPort from the device, so the sending address is right
  // only if the two levels are merged.
  Start(Config("function handler() { return Buffer.from([1]); }",
               {Dev("d1", "127.0.0.1", device_.port(), {{"localPort", local}}),
                Dev("d2", "127.0.0.1", device_.port(), {{"localPort", 0}})},
               {{"localHost", "127.0.0.1"}}));
  ASSERT_TRUE(Run("d1").ok());
  EXPECT_EQ(device_.Receive().second, local);
  ASSERT_TRUE(Run("d2").ok());  // no local port after the merge: the system chooses
  const int chosen = device_.Receive().second;
  EXPECT_NE(chosen, 0);
  EXPECT_NE(chosen, local);
}

TEST_F(CommandTest, FailuresAreReturnedAndReported) {
  struct Case {
    const char* name;
    std::string script;
    nlohmann::json device;
    std::string command;
    std::string error;  // prefix of the returned error
    bool reported;      // LogError called
  };
  const int p = device_.port();
  // The 'write fails' row returns 65536 bytes, while a UDP datagram over IPv4 carries at most
  // 65507 (65535 less 20 for the IP header and 8 for the UDP header). The script therefore
  // succeeds and the send does not.
  const std::vector<Case> cases = {
      {"not registered", "function handler(){}", Dev("d1", "127.0.0.1", p), kCommand, "", true},
      {"empty script", "", Dev("d1", "127.0.0.1", p), kCommand, "指令脚本中没有找到 handler 函数", true},
      {"syntax error", "function handler() {\n  return Buffer.from([1, 2);\n}", Dev("d1", "127.0.0.1", p), kCommand,
       "指令脚本编译失败, SyntaxError: expecting ']' (line 2, column 27)", true},
      {"no port", "function handler(){}", Dev("d1", "127.0.0.1", 0), kCommand, "设备 'd1' 未配置目标主机地址或端口号",
       true},
      {"blank host", "function handler(){}", Dev("d1", "  ", p), kCommand, "设备 'd1' 未配置目标主机地址或端口号",
       true},
      {"unresolvable host", "function handler(){}", Dev("d1", "no-such-host.invalid", p), kCommand,
       "无效的目标主机地址或端口端口, cannot resolve no-such-host.invalid", true},
      {"throws", "function handler(){ throw new Error('boom'); }", Dev("d1", "127.0.0.1", p), kCommand,
       "执行指令脚本失败, Error: boom", true},
      {"string result", "function handler(){ return 'x'; }", Dev("d1", "127.0.0.1", p), kCommand,
       "指令脚本返回值不是有效的 Buffer 对象", true},
      {"undefined result", "function handler(){}", Dev("d1", "127.0.0.1", p), kCommand,
       "指令脚本返回值不是有效的 Buffer 对象", true},
      {"empty view", "function handler(){ return Buffer.from([1,2,3]).slice(1,1); }", Dev("d1", "127.0.0.1", p),
       kCommand, "指令脚本返回值为空 Buffer", true},
      {"command not JSON", "function handler(){ return Buffer.from([1]); }", Dev("d1", "127.0.0.1", p), "{oops",
       "解析指令失败, ", false},
      // Larger than any datagram: the device gets nothing, so no success either.
      {"write fails", "function handler(){ return Buffer.alloc(65536, 1); }", Dev("d1", "127.0.0.1", p), kCommand,
       "发送数据失败: ", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Emptied for each row, so that the count of one below refers to this row's command alone.
    app_.logs.clear();
    // Starting must succeed even when the script is empty or does not compile; the error is
    // returned by Run.
    Start(Config(c.script, {c.device}));
    // Compared as strings, because comparing two character pointers would compare addresses.
    auto r = Run(std::string(c.name) == std::string("not registered") ? "ghost" : "d1", c.command);
    ASSERT_FALSE(r.ok());
    const std::string want =
        c.error.empty() ? "未在设备表 't1' 中未找到设备 'ghost', 请确保添加设备后重启驱动" : c.error;
    // Only the beginning is compared, since some errors end in text from the system or the JSON
    // parser. substr shortens itself to the message, so a shorter one fails the comparison without
    // throwing.
    EXPECT_EQ(r.status().message().substr(0, want.size()), want) << r.status().message();
    std::lock_guard lk(app_.mu);
    // The platform gets the returned error with a fixed lead-in. A command that is not JSON is
    // returned to the caller but not reported.
    if (c.reported) {
      ASSERT_EQ(app_.logs.size(), 1u);
      EXPECT_EQ(app_.logs[0].level, "error");
      const std::string reported = "发送指令失败, " + want;
      EXPECT_EQ(app_.logs[0].message.substr(0, reported.size()), reported);
    } else {
      EXPECT_TRUE(app_.logs.empty());
    }
  }
  // The sink keeps the lines of all rows, so these checks can follow the loop. Counting from 1,
  // the ')' that should have been ']' is character 27 of the script's second line.
  EXPECT_TRUE(Logged("编译设备表 't1' 的指令脚本失败: SyntaxError: expecting ']' (line 2, column 27)"));
  EXPECT_TRUE(Logged("指令脚本返回值不是有效的 Buffer 对象, "));  // the warning before the error
  EXPECT_TRUE(Logged("执行指令: 设备表=t1,设备=d1,serialNo=s-1. 发送数据失败, "));
  // The socket was not read during the loop, so a datagram sent by any row would still be waiting
  // here.
  EXPECT_EQ(device_.Receive(std::chrono::milliseconds(200)).second, 0);  // nothing arrived
}

TEST_F(CommandTest, ScriptThatNeverReturnsIsAbortedAtTheDeadline) {
  // Three ways to hang: a busy loop, a long sleep inside a native call, and a loop that catches
  // whatever interrupts its sleep. The last requires an abort that the script cannot swallow.
  const char* scripts[] = {
      "function handler() { for (;;) {} }",
      "function handler() { apilib.SleepMill(60000); return Buffer.from('late'); }",
      "function handler() { for (;;) { try { apilib.SleepMill(60000) } catch (e) {} } }",
  };
  for (const char* script : scripts) {
    Start(Config(script, {Dev("d1", "127.0.0.1", device_.port())}));
    auto [ctx, cancel] = core::Context().ChildFor(std::chrono::milliseconds(200));
    const auto start = std::chrono::steady_clock::now();
    auto r = Run("d1", kCommand, ctx);
    const auto took = std::chrono::steady_clock::now() - start;
    // Cancelled only after the run, so it is the 200 ms deadline that ends the script.
    cancel();
    ASSERT_FALSE(r.ok()) << script;
    EXPECT_EQ(r.status().message(), "执行指令脚本失败, " + std::string(scriptenv::kRunTimeoutText)) << script;
    // The limit lies far above the 200 ms deadline, leaving room for a slow machine, and far below
    // the 60 s sleep.
    EXPECT_LT(took, std::chrono::seconds(10)) << script;  // not the script's 60 s
  }
}

TEST_F(CommandTest, RegistrationsOfAnEarlierStartAreForgotten) {
  Start(Config("function handler() { return Buffer.from('old'); }", {Dev("gone", "127.0.0.1", device_.port())}));
  ASSERT_TRUE(Run("gone").ok());
  EXPECT_EQ(AsText(device_.Receive().first), "old");
  Start(Config("function handler() { return Buffer.from('new'); }", {Dev("d1", "127.0.0.1", device_.port())}));
  auto r = Run("gone");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.status().message(), "未在设备表 't1' 中未找到设备 'gone', 请确保添加设备后重启驱动");
  ASSERT_TRUE(Run("d1").ok());
  EXPECT_EQ(AsText(device_.Receive().first), "new");
  // A table that the new configuration no longer has is gone as well.
  nlohmann::json other = nlohmann::json::parse(
      Config("function handler() { return Buffer.from('t2'); }", {Dev("d2", "127.0.0.1", device_.port())}));
  // Config names its table t1, so the name is changed after parsing. Run still asks for t1, where
  // d1 was registered by the start before.
  other["tables"][0]["id"] = "t2";
  Start(other.dump());
  auto old = Run("d1");
  ASSERT_FALSE(old.ok());
  EXPECT_EQ(old.status().message(), "未在设备表 't1' 中未找到设备 'd1', 请确保添加设备后重启驱动");
}

// A Buffer whose storage only a getter's result holds: the device gets the
// script's bytes, from the returned value and from client.send.
TEST_F(CommandTest, BytesOfAGetterMadeBufferAreTheScriptsBytes) {
  // Each read of buffer makes new storage that nothing else in the script refers to, so the driver
  // has to hold on to what it read until the bytes are sent. The 64 allocations of 4096 bytes (256
  // KiB) can reuse freed memory, and bytes read from released storage would then show up as wrong
  // text.
  Start(Config(fmt::format(R"(
function fresh(text) {{
  return {{get buffer() {{ return new Uint8Array(Buffer.from(text)).buffer; }}, offset: 0, length: text.length}};
}}
function handler(client, s, t, d, ip, port) {{
  client.send(ip, {}, fresh('sent-by-client'));
  for (let i = 0; i < 64; i++) new ArrayBuffer(4096);
  return fresh('returned-datagram');
}})",
                           device_.port()),
               {Dev("d1", "127.0.0.1", device_.port())}));
  ASSERT_TRUE(Run("d1").ok());
  EXPECT_EQ(AsText(device_.Receive().first), "sent-by-client");
  EXPECT_EQ(AsText(device_.Receive().first), "returned-datagram");
}

TEST(UnsupportedOperationsTest, FailWithTheirTexts) {
  // The driver is not started, so these calls have to answer without a configuration.
  auto d = NewUDPDriver(0);
  FakeApp app;
  const auto ctx = core::Context();
  EXPECT_EQ(d->WriteTag(ctx, app, {}).status().message(), "不支持数据点写入");
  EXPECT_EQ(d->BatchRun(ctx, app, {}).status().message(), "不支持批量写入指令");
  EXPECT_EQ(d->Debug(ctx, app, "x").status().message(), "不支持 debug");
  EXPECT_EQ(d->HttpProxy(ctx, app, "get", {}, "").status().message(), "不支持 Http Proxy 功能");
  // Two calls must give the same schema, and dereferencing both results needs both to succeed.
  EXPECT_EQ(*d->Schema(ctx, app), *d->Schema(ctx, app));
}

}  // namespace
}  // namespace service
