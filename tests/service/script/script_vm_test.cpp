/*
 * Drives ScriptVM directly, without the driver around it: a script is compiled, an instance is
 * made from it, and Call hands it a sender address and the datagram's bytes. The handler's return
 * value is compared as JSON, so scripts report what they saw by returning it. Answers go out
 * through the socket last given to SetListener, and without one a send reports an error to the
 * script.
 */
#include "service/script/script_vm.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "sdk/driver/config.h"
#include "support/process.h"

namespace service {
namespace {

// Address and port go in network byte order, and len tells how much of sa the IPv4 form uses.
UdpAddress Loopback(int port) {
  UdpAddress a;
  auto* in = reinterpret_cast<sockaddr_in*>(&a.sa);
  in->sin_family = AF_INET;
  in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  in->sin_port = htons(static_cast<uint16_t>(port));
  a.len = sizeof(sockaddr_in);
  return a;
}

std::string Json(scriptenv::Ref v) { return v.ToJson().value_or("(no JSON)"); }

// Compile and creation errors both come back as the status, so callers check one result. The
// context store is null here; the test that needs one builds its instance itself.
core::Result<std::unique_ptr<ScriptVM>> Make(const std::string& script) {
  auto program = CompileProgram(script, "parser");
  if (!program.ok()) return program.status();
  return ScriptVM::New("数据处理脚本", std::chrono::milliseconds(500), nullptr, *program, scriptenv::Runtime::New(),
                       "g1");
}

TEST(ScriptVmTest, ClientAndSendResults) {
  // send reports failure by returning an object with a message instead of throwing, so msg can
  // collect every outcome in one call. Field names are case-sensitive: Port exists and port is
  // undefined.
  auto vm = Make(R"(
    function handler(client, data) {
      var msg = function (r) { return r === undefined ? 'ok' : r.message; };
      return [client.remoteAddr, client.ip, client.Port, typeof client.port,
              msg(client.send('abc')), msg(client.send()), msg(client.send(Buffer.alloc(0))),
              msg(client.send(Buffer.from([1, 2]).subarray(1, 1))), msg(client.send(Buffer.from([7])))];
    })");
  ASSERT_TRUE(vm.ok()) << vm.status().message();
  // No listening socket yet: a send fails cleanly.
  auto r = (*vm)->Call(Loopback(32567), std::vector<uint8_t>{1});
  ASSERT_TRUE(r.ok()) << r.status().message();
  // The two empty buffers fail differently: alloc(0) has no bytes behind it, so even offset 0 is
  // out of range, while the subarray is an empty view made from two bytes.
  EXPECT_EQ(Json(*r),
            "[\"127.0.0.1:32567\",\"127.0.0.1\",32567,\"undefined\",\"the data is not a Buffer object\","
            "\"the data is not a Buffer object\",\"cannot read buffer, offset 0 或 length 0 超出 buffer 大小\","
            "\"the send buffer is empty\",\"send data failed, no listening socket\"]");
  // A closed socket: "send data failed, ...", never a write to a stale descriptor.
  auto sock = UdpSocket::Listen(0);
  ASSERT_TRUE(sock.ok());
  (*vm)->SetListener(*sock);
  (*sock)->Close();
  // The closed socket is still set as the listener, so send has to notice the closing itself.
  auto r2 = (*vm)->Call(Loopback(32567), std::vector<uint8_t>{1});
  EXPECT_NE(Json(*r2).find(std::string("send data failed, ") + kSocketClosed), std::string::npos);
}

TEST(ScriptVmTest, CreationFailures) {
  // All four scripts are valid syntax; what fails is running them or what they leave behind. A
  // missing handler or an unusable Buffer is therefore reported at creation, before any datagram
  // arrives.
  const struct {
    const char* script;
    const char* err;
  } cases[] = {
      {"throw new Error('top')", "解析脚本失败, Error: top"},
      {"var handler = 5", "未找到 handler 函数"},
      {"function handler() {}; Buffer = undefined", "未加载 Buffer 模块"},
      {"function handler() {}; Buffer = {}", "未找到 Buffer.from 方法"},
  };
  for (const auto& c : cases) {
    auto vm = Make(c.script);
    ASSERT_FALSE(vm.ok()) << c.script;
    EXPECT_EQ(vm.status().message(), c.err);
  }
}

TEST(ScriptVmTest, DataBufferIsMadeWithTheBufferOfTheStart) {
  // n lives in the script's globals, so its growth shows that one instance serves all three calls.
  // The first call already removes Buffer, which makes the second and third the real check.
  auto vm = Make(R"(
    var n = 0;
    function handler(client, data) {
      n++;
      var seen = [n, data.toString('hex'), data.readUInt8(0)];
      Buffer = undefined;  // the script's own business: later datagrams still arrive as Buffers
      return seen;
    })");
  ASSERT_TRUE(vm.ok()) << vm.status().message();
  for (int i = 1; i <= 3; ++i) {
    auto r = (*vm)->Call(Loopback(32567), std::vector<uint8_t>{0x0a, static_cast<uint8_t>(i)});
    ASSERT_TRUE(r.ok()) << r.status().message();
    // For i = 2 this is [2,"0a02",10], where 10 is the first byte, 0x0a.
    EXPECT_EQ(Json(*r), fmt::format("[{},\"0a0{}\",10]", i, i));
  }
}

TEST(ScriptVmTest, RunsEndAtTheCallersTimeLimit) {
  // Each mode resists stopping in its own way: a bare loop, a long native sleep, endless sends, a
  // loop that catches errors and starts over, and a getter run from inside send. The stop must
  // therefore get past script catch blocks and native calls.
  auto vm = Make(R"(
    function handler(client, data) {
      switch (data[0]) {
        case 1: for (;;) {}
        case 2: apilib.SleepMill(60000); break;
        case 3: for (;;) client.send(Buffer.from([7]));  // an amplifier
        case 4: for (;;) { try { for (;;) {} } catch (e) {} }
        // The stop lands in a getter the native reads and forgives.
        case 5: for (;;) client.send({buffer: new ArrayBuffer(1), length: 1, get offset() { for (;;) {} }});
      }
      return 'ok';
    })");
  ASSERT_TRUE(vm.ok()) << vm.status().message();
  auto listener = UdpSocket::Listen(0);
  ASSERT_TRUE(listener.ok());
  (*vm)->SetListener(*listener);
  const int sinkPort = testsupport::FreeUdpPort();
  auto sink = UdpSocket::Listen(sinkPort);  // where the amplifier's datagrams go (never read)
  ASSERT_TRUE(sink.ok());
  for (uint8_t mode : {1, 2, 3, 4, 5}) {
    const auto start = std::chrono::steady_clock::now();
    core::Result<scriptenv::Value> r = core::Error("not run");
    {
      // The limit holds only within this block, so the follow-up call below runs without it. r is
      // declared outside in order to outlive it.
      const scriptenv::RunDeadline limit(*(*vm)->vm().runtime(), std::chrono::milliseconds(200));
      r = (*vm)->Call(Loopback(sinkPort), std::vector<uint8_t>{mode});
    }
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r.ok()) << int(mode);
    EXPECT_EQ(r.status().message(), scriptenv::kRunTimeoutText) << int(mode);
    // The lower bound, a little under the 200 ms limit, shows the run wasn't refused at once. The
    // upper one is generous for slow machines but far below the 60 s sleep of mode 2.
    EXPECT_GE(took, std::chrono::milliseconds(150)) << int(mode);
    EXPECT_LT(took, std::chrono::seconds(10)) << int(mode);
    // The instance goes on with the next datagram.
    auto next = (*vm)->Call(Loopback(sinkPort), std::vector<uint8_t>{0});
    ASSERT_TRUE(next.ok()) << next.status().message();
    // Byte 0 matches no case, so the handler goes straight to its return.
    EXPECT_EQ(Json(*next), "\"ok\"");
  }
}

// Every datagram gets a client of its own, whatever its sender's parts the
// instance keeps: a mark left on one client is never seen by the next, the
// address is the sender's, and send answers that sender, also after the
// listening socket changed.
TEST(ScriptVmTest, EveryDatagramHasItsOwnClient) {
  // Declared before both instances, which are given its address, so it is destroyed after them.
  context::ManagedContext store;
  auto program = CompileProgram(R"(
    function handler(client, data) {
      var before = client.mark;
      client.mark = data[0];
      client.send = undefined;  // the script's own business: later clients still send
      return [before === undefined, client.remoteAddr, client.Port, typeof client.getContext,
              typeof client.getDeviceContextIds, Object.keys(client).length];
    })",
                                "parser");
  ASSERT_TRUE(program.ok());
  auto vm =
      ScriptVM::New("数据处理脚本", std::chrono::milliseconds(500), &store, *program, scriptenv::Runtime::New(), "g1");
  ASSERT_TRUE(vm.ok()) << vm.status().message();
  // A second instance does the answering, because the first script overwrites send on its client.
  // A successful send returns undefined, which makes this handler return true.
  auto answering = CompileProgram(R"(
    function handler(client, data) { return client.send(Buffer.from([data[0]])) === undefined; })",
                                  "parser");
  ASSERT_TRUE(answering.ok());
  auto answerer = ScriptVM::New("数据处理脚本", std::chrono::milliseconds(500), &store, *answering,
                                scriptenv::Runtime::New(), "g1");
  ASSERT_TRUE(answerer.ok()) << answerer.status().message();

  const int portA = testsupport::FreeUdpPort();
  auto a = UdpSocket::Listen(portA);
  // Port B is picked only after A is bound, so that it can't be the same port.
  const int portB = testsupport::FreeUdpPort();
  auto b = UdpSocket::Listen(portB);
  ASSERT_TRUE(a.ok() && b.ok());
  // The order A, B, A, A, B covers a change of sender, a return to an earlier one and the same
  // sender twice in a row.
  const struct {
    int port;
    std::shared_ptr<UdpSocket>* receiver;
  } datagrams[] = {{portA, &*a}, {portB, &*b}, {portA, &*a}, {portA, &*a}, {portB, &*b}};
  uint8_t n = 0;
  for (const auto& d : datagrams) {
    // A different byte for each datagram makes a late or repeated answer recognisable.
    ++n;
    auto r = (*vm)->Call(Loopback(d.port), std::vector<uint8_t>{n});
    ASSERT_TRUE(r.ok()) << r.status().message();
    // The leading true means that no mark was left from an earlier call. The 11 keys include mark
    // and also send, since a property set to undefined is still a key.
    EXPECT_EQ(Json(*r), fmt::format("[true,\"127.0.0.1:{}\",{},\"function\",\"function\",11]", d.port, d.port))
        << int(n);

    // The answer reaches this sender, through the listener of this moment.
    const int listenerPort = testsupport::FreeUdpPort();
    // Each round listens on a new port, so an instance that kept an earlier socket would answer
    // from the wrong one.
    auto listener = UdpSocket::Listen(listenerPort);
    ASSERT_TRUE(listener.ok());
    (*answerer)->SetListener(*listener);
    auto sent = (*answerer)->Call(Loopback(d.port), std::vector<uint8_t>{n});
    ASSERT_TRUE(sent.ok()) << sent.status().message();
    EXPECT_EQ(Json(*sent), "true") << int(n);
    // Larger than the one byte expected, so that a longer answer shows up in size.
    uint8_t got[8] = {};
    UdpAddress from;
    auto size = (*d.receiver)->Receive(got, &from);
    ASSERT_TRUE(size.ok()) << size.status().message();
    EXPECT_EQ(*size, 1u);
    EXPECT_EQ(got[0], n);
    EXPECT_EQ(from.Port(), listenerPort) << "answered from the listener of that datagram";
  }
}

}  // namespace
}  // namespace service
