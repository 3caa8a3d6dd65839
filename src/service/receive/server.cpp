#include "service/receive/server.h"

#include <fmt/format.h>

#include <charconv>
#include <memory>
#include <new>
#include <vector>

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
  auto buffer = Whole(cfg, "server.readBuffer", o.read_buffer, 0, int64_t{1} << 30);
  if (!buffer.ok()) return buffer.status();
  auto loops = Whole(cfg, "server.loops", o.loops, 1, 64);
  if (!loops.ok()) return loops.status();
  o.read_buffer = *buffer;
  o.loops = static_cast<int>(*loops);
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

core::Status Server::start(const core::Context& ctx) {
  int32_t expected = 0;
  if (!state_.compare_exchange_strong(expected, 1)) return core::Error("服务已启动, 不能重复启动");
  const int loops = std::max(1, options_.loops);
  ListenOptions listen;
  listen.reuse_port = loops > 1;
  listen.read_buffer = options_.read_buffer;
  std::vector<std::unique_ptr<Loop>> made;
  for (int i = 0; i < loops; ++i) {
    auto sock = UdpSocket::Listen(port_, listen);
    if (!sock.ok()) return sock.status();  // the sockets made so far close with `made`
    auto loop = std::make_unique<Loop>();
    loop->conn = *sock;
    loop->rt = scriptenv::Runtime::New();
    made.push_back(std::move(loop));
  }
  pauses_ = core::Context().Child();
  const logger::Logger log = logger::WithContext(ctx);
  log.Infof("服务已启动, listening on :{}", port_);
  if (options_.read_buffer > 0) {
    log.Infof("接收数据: 接收循环 {} 个, 每个套接字的接收缓冲区 {} 字节 (请求 {} 字节)", loops,
              made.front()->conn->ReadBuffer(), options_.read_buffer);
  }
  loops_ = std::move(made);
  for (auto& loop : loops_) {
    Loop* l = loop.get();
    l->drops = metrics::Metrics::Get().AddDrops([conn = l->conn] { return conn->drops(); });
    l->thread = std::thread([this, l] { accept(*l); });
  }
  return core::Status::Ok();
}

void Server::stop() {
  // Stopping first, so the loops take the failed reads that follow the
  // close for the end they are rather than for errors.
  state_.store(0);
  if (pauses_.stop) pauses_.stop();
  for (auto& loop : loops_) {
    loop->rt->Interrupt();  // a script that never returns ends here
    loop->conn->Close();
  }
  for (auto& loop : loops_) {
    if (loop->thread.joinable()) loop->thread.join();
    if (loop->drops != 0) metrics::Metrics::Get().RemoveDrops(loop->drops);  // keeps its last count
    loop->drops = 0;
    loop->conn->Release();  // the port is free again
  }
}

void Server::accept(Loop& loop) {
  const logger::Logger log =
      logger::WithContext(logger::NewGroupContext(logger::NewModuleContext(core::Context(), "数据处理"), group_));
  log.Infof("接收数据: 开始接收数据");
  // This loop's runtime, used by this thread only from here on.
  loop.rt->Enter();
  const std::shared_ptr<scriptenv::Runtime> rt = loop.rt;
  const std::shared_ptr<UdpSocket> conn = loop.conn;
  ParseVmPool pool([&]() { return ScriptVM::New("数据处理脚本", writeTimeout_, managedCtx_, program_, rt, group_); });
  LogLimiter limiter;
  Parser parser(pool, devices_, conn, limiter);
  parser.set_timeout(options_.parse_timeout);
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
      if (state_.load() == 0 || conn->closed()) break;  // stopping: the close woke the read
      if (auto* l = limiter.Allow(log, LogKind::kReadFailed, logger::Severity::kError)) {
        l->Errorf("接收数据: 客户端={}. 读取数据失败, {:+}", UdpAddress{}.ToString(), n.status());
      }
      continue;
    }
    for (size_t i = 0; i < *n && state_.load() != 0; ++i) {
      metrics::Metrics::Get().Datagram(slots[i].size);
      handle(log, limiter, parser, slots[i].from, std::span<const uint8_t>(slots[i].buf.data(), slots[i].size));
    }
    // With a batch wait: while datagrams come closer together than the wait,
    // the loop pauses after each batch for the rest of the wait, so the next
    // read takes what came meanwhile with one wake-up. A full batch may have
    // more queued behind it: no pause then.
    if (wait.count() > 0 && *n < kBatch) {
      const bool close_together = *n > 1 || read_at - last_read < wait;
      last_read = read_at;
      const auto rest = read_at + wait - std::chrono::steady_clock::now();
      if (close_together && rest.count() > 0 && state_.load() != 0) (void)pauses.WaitFor(rest);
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
