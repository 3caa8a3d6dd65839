#include "service/receive/server.h"

#include <fmt/format.h>

#include <charconv>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "core/assign_or_return.h"
#include "core/duration.h"
#include "core/text.h"
#include "logger/logger.h"
#include "sdk/metrics/metrics.h"
#include "service/net/log_limit.h"
#include "service/script/script_vm.h"

namespace service {
namespace {

// The failure of a datagram whose handling ran out of memory.
constexpr const char* kOutOfMemoryText = "处理数据时内存不足, 数据已丢弃";
// Datagrams taken from the socket with one system call.
constexpr size_t kBatch = 64;
// The longest pause `server.batchWait` may ask for.
constexpr std::chrono::milliseconds kMaxBatchWait{100};
// The longest a loop waits on an idle socket before it looks at the
// server's state (a handover waits for it).
constexpr std::chrono::milliseconds kReadWait{100};

// A whole number from a configuration value, within [lo, hi].
core::Result<int64_t> Whole(const sdk::Loader& cfg, const char* key, int64_t def, int64_t lo, int64_t hi) {
  const auto raw = cfg.Get(core::AsciiLower(key));
  if (!raw || raw->kind == sdk::RawValue::Kind::kNull) return def;
  const std::string_view text = core::TrimSpace(raw->text);
  int64_t v = 0;
  const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || ptr != text.data() + text.size() || v < lo || v > hi) {
    return core::Errorf("配置 {} 无效: {}", key, raw->text);
  }
  return v;
}

}  // namespace

core::Result<ServerOptions> ReadServerOptions(const sdk::Loader& cfg) {
  ServerOptions o;
  ASSIGN_OR_RETURN(o.read_buffer, Whole(cfg, "server.readBuffer", o.read_buffer, 0, int64_t{1} << 30));
  ASSIGN_OR_RETURN(const int64_t loops, Whole(cfg, "server.loops", o.loops, 1, 64));
  o.loops = static_cast<int>(loops);
  if (const auto raw = cfg.Get("server.parsetimeout"); raw && raw->kind != sdk::RawValue::Kind::kNull) {
    auto d = core::ParseDuration(core::TrimSpace(raw->text));
    if (!d.ok() || d->count() < 0) return core::Errorf("配置 server.parseTimeout 无效: {}", raw->text);
    o.parse_timeout = std::chrono::duration_cast<std::chrono::milliseconds>(*d);
  }
  if (const auto raw = cfg.Get("server.batchwait"); raw && raw->kind != sdk::RawValue::Kind::kNull) {
    auto d = core::ParseDuration(core::TrimSpace(raw->text));
    if (!d.ok() || d->count() < 0 || *d > kMaxBatchWait) {
      return core::Errorf("配置 server.batchWait 无效: {}", raw->text);
    }
    o.batch_wait = std::chrono::duration_cast<std::chrono::microseconds>(*d);
  }
  return o;
}

Server::Server(int64_t port, std::chrono::milliseconds writeTimeout, sdk::App& app, context::ManagedContext* managedCtx,
               std::shared_ptr<const DeviceMgr> devices, std::shared_ptr<const Program> parse_program,
               std::string group, ServerOptions options)
    : port_(port),
      writeTimeout_(writeTimeout),
      app_(app),
      managedCtx_(managedCtx),
      devices_(std::move(devices)),
      program_(std::move(parse_program)),
      group_(std::move(group)),
      options_(options) {}

Server::~Server() { stop(); }

std::vector<std::unique_ptr<Server::Loop>> Server::MakeLoops() const {
  std::vector<std::unique_ptr<Loop>> made;
  for (int i = 0; i < std::max(1, options_.loops); ++i) {
    auto loop = std::make_unique<Loop>();
    loop->rt = scriptenv::Runtime::New();
    made.push_back(std::move(loop));
  }
  return made;
}

void Server::RunLoops() {
  for (auto& loop : loops_) {
    Loop* l = loop.get();
    l->thread = std::thread([this, l] { accept(*l); });
  }
}

void Server::LogStarted(const core::Context& ctx) const {
  const logger::Logger log = logger::WithContext(ctx);
  log.Infof("服务已启动, listening on :{}", port_);
  if (options_.read_buffer > 0) {
    log.Infof("接收数据: 接收循环 {} 个, 每个套接字的接收缓冲区 {} 字节 (请求 {} 字节)", loops_.size(),
              loops_.front()->conn->ReadBuffer(), options_.read_buffer);
  }
}

core::Status Server::start(const core::Context& ctx) {
  int32_t expected = kStopped;
  if (!state_.compare_exchange_strong(expected, kRunning)) return core::Error("服务已启动, 不能重复启动");
  std::vector<std::unique_ptr<Loop>> made = MakeLoops();
  ListenOptions listen;
  listen.reuse_port = made.size() > 1;
  listen.read_buffer = options_.read_buffer;
  listen.read_wait = kReadWait;
  for (auto& loop : made) {
    // On failure the sockets made so far close with `made`.
    ASSIGN_OR_RETURN(loop->conn, UdpSocket::Listen(port_, listen));
  }
  loops_ = std::move(made);
  pauses_ = core::Context().Child();
  LogStarted(ctx);
  for (auto& loop : loops_) {
    loop->drops = metrics::Metrics::Get().AddDrops([conn = loop->conn] { return conn->drops(); });
  }
  go_.store(true);
  RunLoops();
  return core::Status::Ok();
}

bool Server::CanTakeOver(const Server& previous) const {
  if (previous.state_.load() != kRunning || previous.port_ != port_) return false;
  if (previous.loops_.size() != static_cast<size_t>(std::max(1, options_.loops))) return false;
  for (const auto& loop : previous.loops_) {
    if (!loop->conn || loop->conn->closed()) return false;
  }
  return true;
}

core::Status Server::TakeOver(const core::Context& ctx, Server& previous, const std::function<void()>& at_switch) {
  if (!CanTakeOver(previous)) return core::Error("接收数据: 无法接管上一次启动的套接字");
  int32_t expected = kStopped;
  if (!state_.compare_exchange_strong(expected, kRunning)) return core::Error("服务已启动, 不能重复启动");
  loops_ = MakeLoops();
  pauses_ = core::Context().Child();
  RunLoops();
  // The first engines are made while the previous loops still serve, so the
  // switch itself is short.
  for (auto& loop : loops_) loop->warm.get_future().wait();
  std::vector<std::unique_ptr<Loop>> old = previous.HandOver();
  if (at_switch) at_switch();
  for (size_t i = 0; i < loops_.size(); ++i) {
    Loop& from = *old[i];
    Loop& to = *loops_[i];
    to.conn = std::move(from.conn);
    to.drops = std::exchange(from.drops, 0);  // the socket's drop count stays one entry
    to.inherited = std::move(from.left);
  }
  old.clear();
  LogStarted(ctx);
  logger::WithContext(ctx).Infof("接收数据: 沿用上一次启动的 {} 个套接字, 端口未曾关闭", loops_.size());
  go_.store(true);
  go_.notify_all();
  return core::Status::Ok();
}

std::vector<std::unique_ptr<Server::Loop>> Server::HandOver() {
  state_.store(kHandingOver);
  if (pauses_.stop) pauses_.stop();
  // Each loop ends before its next datagram. The one it is handling finishes
  // with this server's configuration; a script that runs past the grace is
  // stopped as stop would, and its datagram fails with the stopped-run text.
  const auto grace = options_.parse_timeout.count() > 0 ? options_.parse_timeout + std::chrono::seconds(1)
                                                        : std::chrono::milliseconds(std::chrono::seconds(2));
  const auto until = std::chrono::steady_clock::now() + grace;
  std::vector<std::future<void>> ended;
  for (auto& loop : loops_) ended.push_back(loop->ended.get_future());
  for (size_t i = 0; i < loops_.size(); ++i) {
    if (ended[i].wait_until(until) != std::future_status::ready) loops_[i]->rt->Interrupt();
  }
  for (auto& loop : loops_) {
    if (loop->thread.joinable()) loop->thread.join();
  }
  state_.store(kStopped);
  std::vector<std::unique_ptr<Loop>> out = std::move(loops_);
  loops_.clear();
  return out;
}

void Server::stop() {
  // Stopping first, so the loops take the failed reads that follow the
  // close for the end they are rather than for errors.
  state_.store(kStopped);
  if (pauses_.stop) pauses_.stop();
  go_.store(true);
  go_.notify_all();
  for (auto& loop : loops_) {
    loop->rt->Interrupt();  // a script that never returns ends here
    if (loop->conn) loop->conn->Close();
  }
  for (auto& loop : loops_) {
    if (loop->thread.joinable()) loop->thread.join();
    if (loop->drops != 0) metrics::Metrics::Get().RemoveDrops(loop->drops);  // keeps its last count
    loop->drops = 0;
    if (loop->conn) loop->conn->Release();  // the port is free again
  }
  loops_.clear();
}

void Server::accept(Loop& loop) {
  struct Ended {
    std::promise<void>& p;
    ~Ended() { p.set_value(); }
  } ended{loop.ended};
  const logger::Logger log =
      logger::WithContext(logger::NewGroupContext(logger::NewModuleContext(core::Context(), "数据处理"), group_));
  log.Infof("接收数据: 开始接收数据");
  // This loop's runtime, used by this thread only from here on.
  loop.rt->Enter();
  const std::shared_ptr<scriptenv::Runtime> rt = loop.rt;
  ParseVmPool pool([&]() { return ScriptVM::New("数据处理脚本", writeTimeout_, managedCtx_, program_, rt, group_); });
  {
    // One engine made before the first datagram; a failure shows at the
    // first datagram, which tries again.
    auto vm = pool.Get();
    if (vm.ok()) pool.Put(std::move(*vm));
  }
  loop.warm.set_value();
  go_.wait(false);
  if (state_.load() != kRunning) return;
  const std::shared_ptr<UdpSocket> conn = loop.conn;
  LogLimiter limiter;
  Parser parser(pool, devices_, conn, limiter);
  parser.SetTimeout(options_.parse_timeout);
  // Hands the datagrams down the pipeline in order while the server runs;
  // on a handover the ones not begun are left to the next loop on the
  // socket. False once the loop must end.
  const auto handle_all = [&](size_t count, const auto& at) {
    for (size_t i = 0; i < count; ++i) {
      if (state_.load() != kRunning) {
        if (state_.load() == kHandingOver) {
          for (; i < count; ++i) {
            const auto [from, data] = at(i);
            loop.left.push_back(Datagram{from, std::vector<uint8_t>(data.begin(), data.end())});
          }
        }
        return false;
      }
      const auto [from, data] = at(i);
      metrics::Metrics::Get().Datagram(data.size());
      handle(log, limiter, parser, from, data);
    }
    return true;
  };
  const bool going = handle_all(loop.inherited.size(), [&](size_t i) {
    const Datagram& d = loop.inherited[i];
    return std::pair<const UdpAddress&, std::span<const uint8_t>>(d.from, d.bytes);
  });
  loop.inherited.clear();
  if (!going) return;
  // Every datagram already queued is taken with one system call and handed
  // down the pipeline in arrival order, one script call each.
  // Left uninitialised: a slot's memory is touched only as far as datagrams fill it.
  const auto buf = std::make_unique_for_overwrite<uint8_t[]>(65536 * kBatch);
  std::vector<UdpSocket::Slot> slots(kBatch);
  for (size_t i = 0; i < kBatch; ++i) slots[i].buf = std::span<uint8_t>(buf.get() + 65536 * i, 65536);
  const auto wait = options_.batch_wait;
  const core::Context pauses = pauses_.context;
  std::chrono::steady_clock::time_point last_read{};
  for (;;) {
    auto n = conn->ReceiveBatch(slots);
    const auto read_at = wait.count() > 0 ? std::chrono::steady_clock::now() : last_read;
    if (!n.ok()) {
      if (state_.load() != kRunning || conn->closed()) break;  // stopping: the close woke the read
      if (auto* l = limiter.Allow(log, LogKind::kReadFailed, logger::Severity::kError)) {
        l->Errorf("接收数据: 客户端={}. 读取数据失败, {:+}", UdpAddress{}.ToString(), n.status());
      }
      continue;
    }
    const bool more = handle_all(*n, [&](size_t i) {
      return std::pair<const UdpAddress&, std::span<const uint8_t>>(
          slots[i].from, std::span<const uint8_t>(slots[i].buf.data(), slots[i].size));
    });
    if (!more || state_.load() != kRunning) break;  // an idle socket looks up at every read wait
    // With a batch wait: while datagrams come closer together than the wait,
    // the loop pauses after each batch for the rest of the wait, so the next
    // read takes what came meanwhile with one wake-up. A full batch may have
    // more queued behind it: no pause then.
    if (wait.count() > 0 && *n < kBatch) {
      const bool close_together = *n > 1 || read_at - last_read < wait;
      last_read = read_at;
      const auto rest = read_at + wait - std::chrono::steady_clock::now();
      if (close_together && rest.count() > 0 && state_.load() == kRunning) (void)pauses.WaitFor(rest);
    }
  }
}

void Server::handle(const logger::Logger& log, LogLimiter& limiter, Parser& parser, const UdpAddress& from,
                    std::span<const uint8_t> data) {
  try {
    // The sender as text, made only for a line that is written.
    const auto addr = [&from] { return from.ToString(); };
    if (data.empty()) {
      if (auto* l = limiter.Allow(log, LogKind::kEmptyDatagram)) {
        l->Warnf("接收数据: 客户端={}. 接收到的数据长度为 0", addr());
      }
      return;
    }
    if (log.IsLevelEnabled(logger::DebugLevel)) {
      log.Debugf("接收数据: 客户端={}. 接收到数据, {} byte, {}", addr(), data.size(), BytesText(data));
    }
    auto points = parser.parse(log, from, data);
    if (!points.ok()) {
      if (auto* l = limiter.Allow(log, LogKind::kParseFailed)) {
        l->Warnf("接收数据: 客户端={}. 解析数据失败, 接收到的数据为 {}, {}", addr(), ShownBytes(data),
                 ClipText(points.status().Detailed()));
      }
      return;
    }
    if (points->empty()) {
      if (log.IsLevelEnabled(logger::DebugLevel)) {
        log.Debugf("接收数据: 客户端={}. 数据解析结果为空, {}", addr(), BytesText(data));
      }
      return;
    }
    for (const entity::Point& p : *points) {
      if (auto st = app_.WritePoints(core::Context(), p); !st.ok()) {
        if (auto* l = limiter.Allow(log, LogKind::kWriteFailed, logger::Severity::kError)) {
          l->Errorf("接收数据: 客户端={}. 发送实时数据失败, {{Table:{} ID:{} Fields:{}}}, {:+}", addr(), p.Table, p.ID,
                    p.Fields.size(), st);
        }
      }
    }
  } catch (const std::bad_alloc&) {
    // The datagram is lost; the loop and the process go on.
    if (auto* l = limiter.Allow(log, LogKind::kHandlingFailed, logger::Severity::kError)) {
      l->Errorf("接收数据: 客户端={}. 解析数据失败, 接收到的数据为 {}, {}", from.ToString(), ShownBytes(data),
                kOutOfMemoryText);
    }
  } catch (const std::exception& e) {
    if (auto* l = limiter.Allow(log, LogKind::kHandlingFailed, logger::Severity::kError)) {
      l->Errorf("接收数据: 客户端={}. 解析数据失败, 接收到的数据为 {}, {}", from.ToString(), ShownBytes(data),
                e.what());
    }
  }
}

}  // namespace service
