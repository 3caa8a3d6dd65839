/*
 * Runs a parse script on datagrams, or a command script on one command record, and turns what they
 * log, publish or send into output lines. For parsing, ParseRun::New builds the pipeline once;
 * Datagram then pushes a datagram through the parser and hands the resulting points to a writer
 * whose queue prints instead of publishing. Replies of a parse script do travel over a real
 * socket, but only to a loopback ReplyCatcher, which is drained after the script has run.
 * RunCommand keeps no state between calls and gives its script a client object whose send prints.
 * Both paths replace the process's default logger while they work, so their runs must not overlap.
 */
#include "script_runner/runner.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/assign_or_return.h"
#include "core/text.h"
#include "model/model.h"
#include "script_runner/hex.h"
#include "scriptenv/buffer.h"
#include "scriptenv/builtins.h"
#include "scriptenv/native.h"
#include "scriptenv/program.h"
#include "scriptenv/vm.h"
#include "sdk/driver/caches.h"
#include "sdk/driver/config.h"
#include "sdk/driver/point_writer.h"
#include "sdk/mq/mq.h"
#include "service/context/managed_context.h"
#include "service/net/device_address.h"
#include "service/receive/device_mgr.h"
#include "service/receive/parse.h"
#include "service/script/script_send.h"
#include "service/script/script_vm.h"

namespace scriptrunner {
namespace {

core::Result<std::string> ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return core::Errorf("cannot read {}: {}", path, std::strerror(errno));
  std::stringstream ss;
  // An empty file inserts no characters and sets the fail bit on ss, but str() still gives the
  // right result, an empty string.
  ss << f.rdbuf();
  return ss.str();
}

// One output line for a text that may span several: later lines are
// indented under the first, trailing blank lines dropped.
std::string OneLine(std::string_view text) {
  // Trimming comes before indenting; otherwise a closing line break would leave an indented blank
  // line. "a\r\nb\n" is first cut to "a\r\nb" and then becomes "a", a line break, four spaces and
  // "b".
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
    text.remove_suffix(1);
  }
  std::string out;
  for (char c : text) {
    if (c == '\r') continue;
    out.push_back(c);
    if (c == '\n') out += "    ";
  }
  return out;
}

// Turns the logger's JSON records into "LEVEL message" output lines.
class LineLogSink final : public logger::Sink {
 public:
  LineLogSink(LineSink out, std::string indent) : out_(std::move(out)), indent_(std::move(indent)) {}
  // Being noexcept, this must let nothing escape, or the process would terminate; both the output
  // function and the JSON access can throw.
  void Write(std::string_view record) noexcept override {
    try {
      // With exceptions turned off, text that is not JSON gives a discarded value. That is not an
      // object, so the raw record is printed instead.
      const nlohmann::json j = nlohmann::json::parse(record, nullptr, false);
      if (j.is_object()) {
        // The defaults cover missing keys only. A "level" or "msg" that is present but not a
        // string makes value() throw, and the record goes to the catch below.
        out_(indent_ + j.value("level", std::string("LOG")) + " " + OneLine(j.value("msg", std::string())));
      } else {
        out_(indent_ + std::string(core::TrimSpace(record)));
      }
    } catch (...) {
      // A line that cannot be shown is lost, as any log record may be.
    }
  }

 private:
  LineSink out_;
  std::string indent_;
};

// Routes the process's default logger into the run's output until the guard ends.
class LoggerGuard {
 public:
  LoggerGuard(LineSink out, std::string indent, logger::LogLevel level) {
    auto h = std::make_shared<logger::Handler>();
    h->sink = std::make_shared<LineLogSink>(std::move(out), std::move(indent));
    // LineLogSink picks the level and message out of JSON records, so the handler must write JSON.
    h->json = true;
    h->level = std::make_shared<logger::LevelVar>(logger::SeverityOf(level));
    logger::SetDefault(logger::Logger(std::move(h), {}));
  }
  // Installs a plain stderr logger at warn level; it does not bring back the logger that was set
  // before the guard. Guards therefore cannot be nested: the end of an inner one would also cut
  // off the outer one's output.
  ~LoggerGuard() {
    auto h = std::make_shared<logger::Handler>();
    h->sink = std::make_shared<logger::SyncSink>(std::make_unique<logger::FdWriter>(STDERR_FILENO));
    h->json = false;
    h->level = std::make_shared<logger::LevelVar>(logger::Severity::kWarn);
    logger::SetDefault(logger::Logger(std::move(h), {}));
  }
  LoggerGuard(const LoggerGuard&) = delete;
  LoggerGuard& operator=(const LoggerGuard&) = delete;
};

// The queue of a run: every publish becomes an output line with the topic
// as the MQTT transport writes it.
class PrintingQueue final : public mq::MQ {
 public:
  explicit PrintingQueue(LineSink out) : out_(std::move(out)) {}
  void Callback(std::shared_ptr<mq::Callback>) override {}
  core::Status Consume(const core::Context&, const std::vector<std::string>&, int, mq::Handler) override {
    return core::Error("the script runner receives no messages");
  }
  core::Status Publish(const core::Context&, const std::vector<std::string>& parts, std::string_view payload) override {
    // The two leading spaces put the line under its datagram's heading. Returning Ok afterwards
    // makes the caller treat the message as published.
    out_("  publish " + mq::JoinTopic(parts, "/") + " " + std::string(payload));
    return core::Status::Ok();
  }
  core::Status UnSubscription(const core::Context&, const std::vector<std::string>&) override {
    return core::Status::Ok();
  }

 private:
  LineSink out_;
};

// Compares the text forms, so unused bytes in the socket address structures cannot make equal
// addresses differ.
bool SameAddress(const service::UdpAddress& a, const service::UdpAddress& b) { return a.ToString() == b.ToString(); }

bool IsLoopback(const service::UdpAddress& a) {
  if (a.sa.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&a.sa);
    return (ntohl(in->sin_addr.s_addr) >> 24) == 127;
  }
  if (a.sa.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&a.sa);
    return IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr) != 0;
  }
  return false;
}

// A loopback socket standing in for the device: what a parse script sends
// back to its sender lands here and is printed.
class ReplyCatcher {
 public:
  static core::Result<std::unique_ptr<ReplyCatcher>> Bind(const service::UdpAddress& at) {
    const int fd = ::socket(at.sa.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return core::Errorf("socket: {}", std::strerror(errno));
    // From here the object owns the descriptor, so the error return after a failed bind closes it
    // too.
    std::unique_ptr<ReplyCatcher> c(new ReplyCatcher(fd));
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&at.sa), at.len) != 0) {
      return core::Errorf("cannot catch replies on {}: {}", at.ToString(), std::strerror(errno));
    }
    // getsockname reads this length as the room available and overwrites it with the real size.
    // Asking for the bound address gives addr_ the actual port even when port 0 was requested.
    c->addr_.len = sizeof c->addr_.sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&c->addr_.sa), &c->addr_.len);
    return c;
  }
  ~ReplyCatcher() { ::close(fd_); }
  ReplyCatcher(const ReplyCatcher&) = delete;
  ReplyCatcher& operator=(const ReplyCatcher&) = delete;

  const service::UdpAddress& address() const { return addr_; }

  // Everything sent here before a marker that `listener` sends now, in order.
  std::vector<std::vector<uint8_t>> Drain(service::UdpSocket& listener) {
    std::vector<std::vector<uint8_t>> got;
    // The marker leaves through the same socket as the script's replies, so on loopback it queues
    // behind them, and reading it means they have all been read. Sixteen random bytes make a reply
    // that equals it practically impossible.
    std::vector<uint8_t> marker(16);
    for (auto& b : marker) b = static_cast<uint8_t>(rng_());
    if (!listener.SendTo(marker, addr_, std::chrono::seconds(1)).ok()) return got;
    // Larger than the biggest UDP payload over IPv4 (65507 bytes), so recv does not cut a reply
    // short.
    std::vector<uint8_t> buf(65536);
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      // The five seconds apply to each wait, not to the whole drain; a reply that arrives starts a
      // new wait.
      if (::poll(&p, 1, 5000) <= 0) return got;  // the marker was lost: show what came
      const ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
      if (n < 0) return got;
      // n can be 0 here: an empty datagram is a valid reply and is kept as an empty entry.
      std::vector<uint8_t> d(buf.begin(), buf.begin() + n);
      if (d == marker) return got;
      got.push_back(std::move(d));
    }
  }

 private:
  explicit ReplyCatcher(int fd) : fd_(fd) {}
  int fd_;
  service::UdpAddress addr_;
  std::mt19937_64 rng_{std::random_device{}()};
};

core::Result<service::UdpAddress> ParseHostPort(const std::string& text) {
  // The last colon separates the port, so "[::1]:5000" splits into "[::1]" and "5000", and the
  // brackets are then removed from the host.
  const size_t colon = text.rfind(':');
  if (colon == std::string::npos) return core::Errorf("'{}' is not host:port", text);
  std::string host = text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  int64_t port = 0;
  try {
    size_t used = 0;
    port = std::stoll(text.substr(colon + 1), &used);
    // stoll stops at the first character that is not a digit, so the count of characters used must
    // cover the whole port text: "80x" uses 2 of 3 and is refused. The throw joins stoll's own
    // exceptions for empty or oversized numbers in one error message.
    if (used != text.size() - colon - 1 || port < 0 || port > 65535) throw std::invalid_argument("port");
  } catch (const std::exception&) {
    return core::Errorf("'{}' has no valid port", text);
  }
  return service::ResolveUdp(host, port);
}

}  // namespace

core::Result<std::string> LoadInstance(const std::string& path, const std::string& replaced) {
  ASSIGN_OR_RETURN(std::string text, ReadFile(path));
  nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded()) return text;  // decoding reports what is wrong with it
  const size_t slash = path.rfind('/');
  // "conf/a.json" gives "conf" and "a.json" gives ".". "/a.json" gives an empty dir, which still
  // works because a "/" is put between dir and name below.
  const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash);
  core::Status failed;
  // Walks the document in place. It is a std::function because the lambda has to call itself.
  // `key` is the nearest enclosing object key; array elements inherit the key of their array, so
  // `replaced` matches them as well.
  std::function<void(nlohmann::json&, const std::string&)> expand = [&](nlohmann::json& j, const std::string& key) {
    if (j.is_string()) {
      const std::string& s = j.get_ref<const std::string&>();
      if (s.rfind("@file:", 0) != 0) return;
      // Copied out before j is assigned, since s refers to the string inside j. The 6 is the
      // length of "@file:".
      const std::string name = s.substr(6);
      auto content = ReadFile(name.rfind('/', 0) == 0 ? name : dir + "/" + name);
      if (!content.ok()) {
        // A script the run replaces need not exist.
        if (!replaced.empty() && key == replaced) {
          j = std::string();
          return;
        }
        // Only the first failure is kept; the walk goes on, and the error is returned once it
        // ends.
        if (failed.ok()) failed = core::Errorf("{} (named in {})", content.status().message(), path);
        return;
      }
      // The contents are not expanded again, so a file that itself begins with "@file:" is
      // inserted as it stands.
      j = std::move(*content);
    } else if (j.is_object()) {
      for (auto& [k, e] : j.items()) expand(e, k);
    } else if (j.is_array()) {
      for (auto& e : j) expand(e, key);
    }
  };
  expand(doc, "");
  if (!failed.ok()) return failed;
  return doc.dump();
}

// ---- parse runs ----

struct ParseRun::State {
  LineSink out;
  ParseOptions opts;
  // Members are destroyed in reverse order, so the guard outlasts everything declared after it,
  // and what those members log while being torn down still reaches the run's output.
  std::unique_ptr<LoggerGuard> logs;
  context::ManagedContext managedCtx;  // outlives every engine below
  std::shared_ptr<scriptenv::Runtime> rt;
  std::shared_ptr<const service::Program> program;
  std::shared_ptr<service::DeviceMgr> devices;
  // In force unless the configuration sets a WriteTimeout of at least 1 millisecond.
  std::chrono::milliseconds writeTimeout{5000};
  std::unique_ptr<service::ParseVmPool> pool;
  std::unique_ptr<PrintingQueue> queue;
  sdk::AtomicText group;
  sdk::DeviceTables tables;
  std::unique_ptr<sdk::PointWriter> writer;
  std::shared_ptr<service::UdpSocket> listener;
  std::unique_ptr<ReplyCatcher> catcher;
};

ParseRun::ParseRun(std::unique_ptr<State> s) : s_(std::move(s)) {}
ParseRun::~ParseRun() {
  // The listener is shut down here, before s_ is destroyed and while the pool, devices and catcher
  // still exist.
  if (s_ && s_->listener) {
    s_->listener->Close();
    s_->listener->Release();
  }
}

core::Result<std::unique_ptr<ParseRun>> ParseRun::New(const std::string& instanceJson, const ParseOptions& o,
                                                      LineSink out) {
  auto s = std::make_unique<State>();
  s->out = out;
  s->opts = o;
  // Installed before decoding, so that messages logged during setup are printed as well. If a
  // later step fails, State is freed and the guard ends with it.
  s->logs = std::make_unique<LoggerGuard>(out, "  ", o.level);
  const core::Context ctx = core::Context();

  auto instance = model::DecodeInstance(instanceJson);
  if (!instance.ok()) return core::Errorf("解析驱动配置失败, {:+}", instance.status());
  // A script given in the options wins even when it is blank: it then fails below and does not
  // fall back to the configured one.
  const std::string script(core::TrimSpace(o.script ? *o.script : instance->Config.Settings.ParseScript));
  if (script.empty()) return core::Error("数据处理脚本不能为空");
  auto program = service::CompileProgram(script, "parser");
  if (!program.ok()) return core::Errorf("解析数据处理脚本失败, {:+}", program.status());
  s->program = std::move(*program);

  s->devices = std::make_shared<service::DeviceMgr>();
  std::vector<std::pair<std::string, std::vector<std::string>>> tableDevices;
  for (const model::Model& table : instance->Models) {
    auto merged = std::make_shared<const model::Model>(model::mergeConfig(instance->Config, table));
    // Tables without devices after the merge are left out of both the device manager and the
    // writer's table list.
    if (merged->Devices.empty()) continue;
    s->devices->AddDevices(ctx, merged);
    std::vector<std::string> ids;
    for (const model::Device& d : merged->Devices) ids.push_back(d.Id);
    tableDevices.emplace_back(merged->Id, std::move(ids));
  }
  s->tables.Replace(tableDevices);
  if (instance->Config.Settings.WriteTimeout >= 1) {
    s->writeTimeout = std::chrono::milliseconds(instance->Config.Settings.WriteTimeout);
  }

  s->rt = scriptenv::Runtime::New();
  // The pool's factory keeps this raw pointer. It stays valid because only the unique_ptr is moved
  // into ParseRun, not the State it points to, and the pool is itself a member of that State. The
  // factory reads the timeout and group each time it is called.
  State* st = s.get();
  s->pool = std::make_unique<service::ParseVmPool>([st]() {
    return service::ScriptVM::New("数据处理脚本", st->writeTimeout, &st->managedCtx, st->program, st->rt,
                                  st->group.Get());
  });
  s->queue = std::make_unique<PrintingQueue>(out);
  // Queue, group and tables are declared before the writer in State and so are destroyed after it;
  // keep that order.
  s->writer = std::make_unique<sdk::PointWriter>(*s->queue, o.project, s->group, std::chrono::seconds(60), s->tables);

  ASSIGN_OR_RETURN(const service::UdpAddress at, ParseHostPort(o.replyAddress));
  // Checked before binding: this is what keeps a parse script's replies on the machine.
  if (!IsLoopback(at)) return core::Errorf("the reply address {} is not a loopback address", o.replyAddress);
  ASSIGN_OR_RETURN(s->catcher, ReplyCatcher::Bind(at));
  // The last step that can fail. Once a listener exists, a ParseRun is made to own it, and its
  // destructor closes the socket.
  ASSIGN_OR_RETURN(s->listener, service::UdpSocket::Listen(0));
  return std::unique_ptr<ParseRun>(new ParseRun(std::move(s)));
}

// This is the address the catcher really bound, so datagrams given this sender are the ones whose
// replies are caught.
const service::UdpAddress& ParseRun::defaultSender() const { return s_->catcher->address(); }

void ParseRun::Datagram(const std::string& label, const service::UdpAddress& from, std::span<const uint8_t> data) {
  State& s = *s_;
  s.out(fmt::format("{} from {}: {}", label, from.ToString(), ToHex(data)));
  if (data.empty()) {
    s.out("  dropped: empty datagram");
    return;
  }
  // Replies reach the catcher only; any other sender gets no socket, so its
  // client.send returns an error instead of leaving the machine.
  const bool catchReplies = SameAddress(from, s.catcher->address());
  service::Parser parser(*s.pool, s.devices, catchReplies ? s.listener : nullptr);
  const core::Context ctx = core::Context();
  const logger::Logger log =
      logger::WithContext(logger::NewGroupContext(logger::NewModuleContext(ctx, "数据处理"), s.group.Get()));
  // The lambda limits the deadline's scope to the parse call; draining replies and writing points
  // do not count against the script's time.
  auto points = [&] {
    const scriptenv::RunDeadline deadline(*s.rt, s.opts.timeout);
    return parser.parse(log, from, data);
  }();
  // Drained before the result is looked at, so replies sent by a script that then failed or timed
  // out are still printed. It also keeps them from turning up under the next datagram.
  if (catchReplies) {
    for (const auto& reply : s.catcher->Drain(*s.listener)) s.out("  reply " + ToHex(reply));
  }
  if (!points.ok()) {
    s.out("  dropped: " + OneLine(points.status().message()));
    return;
  }
  if (points->empty()) {
    s.out("  nothing to publish");
    return;
  }
  for (entity::Point& p : *points) {
    // Zero means the record carried no time. Without the option it stays zero and is passed to the
    // writer like that.
    if (p.UnixTime == 0 && s.opts.time) p.UnixTime = *s.opts.time;
    // A refused point is reported and the loop goes on, so the other points of the datagram are
    // still written.
    if (auto st = s.writer->WritePoints(ctx, p); !st.ok()) s.out("  not published: " + OneLine(st.message()));
  }
}

// ---- command runs ----

namespace {

struct SendLog {
  // Points at RunCommand's own parameter, so the send function must not be called after RunCommand
  // has returned.
  const LineSink* out;
};

// client.send(host, port, data) of a command script: checked as the driver
// checks it, then printed instead of sent.
scriptenv::Value PrintSend(const scriptenv::Args& args, SendLog& log) {
  const scriptenv::Realm realm = args.realm();
  const scriptenv::Ref buf = args[2];
  // The destination is checked before the data, so a call with both wrong reports the destination.
  const auto to = service::SendDestination(args);
  if (!to) return realm.Exception();
  if (!scriptenv::IsBuffer(buf)) return realm.Throw("发送的数据不是 Buffer 对象");
  auto bytes = scriptenv::BufferToBytes(buf);
  if (!bytes.ok()) return realm.Throw(fmt::format("发送的数据不是有效的 Buffer 对象, {:+}", bytes.status()));
  (*log.out)(fmt::format("client.send {}: {}", to->ToString(), ToHex(*bytes)));
  return realm.Undefined();
}

}  // namespace

core::Status RunCommand(const std::string& instanceJson, const CommandOptions& o, LineSink out) {
  LoggerGuard logs(out, "", o.level);
  auto instance = model::DecodeInstance(instanceJson);
  if (!instance.ok()) return core::Errorf("解析驱动配置失败, {:+}", instance.status());

  // The device's table: the one given, else the only table listing the device.
  std::optional<model::Model> table;
  // With a table name given, only table ids are compared and the device is looked up afterwards.
  // Without one, the search goes on after the first hit in order to detect a device id that is
  // ambiguous across tables.
  for (const model::Model& t : instance->Models) {
    if (!o.table.empty()) {
      if (t.Id == o.table) table = model::mergeConfig(instance->Config, t);
      continue;
    }
    for (const model::Device& d : t.Devices) {
      if (d.Id != o.device) continue;
      if (table)
        return core::Errorf("device '{}' is listed in tables '{}' and '{}': name the table", o.device, table->Id, t.Id);
      table = model::mergeConfig(instance->Config, t);
    }
  }
  std::string tableId = table ? table->Id : o.table;
  if (tableId.empty()) {
    // No table named and none lists the device: the error names the tables searched.
    for (const model::Model& t : instance->Models) tableId += (tableId.empty() ? "" : ", ") + t.Id;
  }
  // Points into `table`, which is not changed after this, so it stays valid to the end of the
  // function. A non-null device also implies that `table` is set, which the later table->Config
  // relies on.
  const model::Device* device = nullptr;
  if (table) {
    for (const model::Device& d : table->Devices) {
      if (d.Id == o.device) device = &d;
    }
  }
  if (device == nullptr) {
    return core::Errorf("未在设备表 '{}' 中未找到设备 '{}', 请确保添加设备后重启驱动", tableId, o.device);
  }
  auto command = model::DecodeCommand(o.commandJson);
  if (!command.ok()) return core::Errorf("解析指令失败, {:+}", command.status());

  const std::string source = o.script ? *o.script : table->Config.Settings.CommandScript;
  auto program = service::CompileProgram(source, fmt::format("{}-command-script", tableId));
  if (!program.ok()) return core::Errorf("指令脚本编译失败, {}", program.status().message());

  ASSIGN_OR_RETURN(const service::DeviceAddress addr,
                   service::ResolveDeviceAddress(device->Config.Settings, service::AddressOrder::kTargetFirst,
                                                 fmt::format("设备 '{}' 未配置目标主机地址或端口号", device->Id)));
  const std::string& host = addr.host;
  const int64_t port = addr.port;
  // The script gets the decoded command encoded again, not the caller's text, so it sees the
  // record in the form the model gives it.
  const std::string commandJson = model::EncodeCommand(*command);

  // Declared before the deadline, the handler and the script values, so it is destroyed after
  // them.
  auto vm = scriptenv::GetVm();
  if (!vm.ok()) return core::Errorf("创建脚本执行器失败, {}", vm.status());
  const scriptenv::Realm realm = (*vm)->realm();
  // The whole run, sleeps included, ends at the time limit.
  const scriptenv::RunDeadline deadline(*(*vm)->runtime(), o.timeout);

  // Loading happens under the deadline already in place, so the time spent here leaves less for
  // the handler call.
  auto handler = scriptenv::Handler::Load(**vm, **program, scriptenv::Runtime::Clock::duration::zero());
  if (!handler.ok()) {
    // e is null when the failure is not a LoadError; the plain status message is used then.
    const auto* e = handler.status().As<scriptenv::LoadError>();
    if (e != nullptr && e->step() == scriptenv::LoadError::Step::kNoHandler) {
      return core::Error("指令脚本中没有找到 handler 函数");
    }
    return core::Errorf("编译指令脚本失败: {}", e != nullptr ? e->Text() : handler.status().message());
  }

  auto cmdValue = realm.ParseJson(commandJson, "command");
  if (!cmdValue.ok()) return core::Errorf("解析指令参数失败, {}", cmdValue.status().message());

  scriptenv::Value client = realm.NewObject();
  client.Set("send", scriptenv::NewFunction<SendLog, PrintSend>(realm, "RunnerClient", 3, SendLog{&out}));
  // The order is the handler's parameter list: client, serial number, table id, device id, host,
  // port, command. args holds the values and argv refers to them, so args has to live until Call
  // returns.
  const scriptenv::Value args[7] = {
      std::move(client),     realm.NewString(o.serialNo), realm.NewString(tableId), realm.NewString(device->Id),
      realm.NewString(host), realm.NewInt(port),          std::move(*cmdValue),
  };
  const scriptenv::Ref argv[7] = {args[0], args[1], args[2], args[3], args[4], args[5], args[6]};
  auto result = handler->Call(argv);
  if (!result.ok()) return core::Errorf("执行指令脚本失败, {}", result.status().message());

  if (!scriptenv::IsBuffer(*result)) return core::Error("指令脚本返回值不是有效的 Buffer 对象");
  auto bytes = scriptenv::BufferToBytes(*result);
  if (!bytes.ok()) return core::Error("指令脚本返回值不是有效的 Buffer 对象");
  // An empty Buffer passes both checks above but would give a datagram without content, so it is
  // refused separately.
  if (bytes->empty()) return core::Error("指令脚本返回值为空 Buffer");
  out(fmt::format("datagram to {}: {}", addr.target.ToString(), ToHex(*bytes)));
  return core::Status::Ok();
}

}  // namespace scriptrunner
