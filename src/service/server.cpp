/*
 * Receives UDP datagrams on one port and hands the points parsed from them to the platform. start
 * claims the run through state_, binds the socket and launches the thread that runs accept. That
 * loop takes one datagram at a time through parser and WritePoints, so a slow script or write
 * delays the next Receive. stop ends the loop through conn_ and state_ together.
 */
#include "service/server.h"

#include <fmt/format.h>

#include <vector>

#include "logger/logger.h"

namespace service {

Server::Server(int64_t port, std::chrono::milliseconds writeTimeout, sdk::App& app,
               context::ManagedContext* managedCtx, std::shared_ptr<const DeviceMgr> devices,
               std::shared_ptr<const Program> parseProgram, std::string group)
    : port_(port),
      writeTimeout_(writeTimeout),
      app_(app),
      managedCtx_(managedCtx),
      devices_(std::move(devices)),
      program_(std::move(parseProgram)),
      group_(std::move(group)) {}

Server::~Server() { stop(); }

core::Status Server::start(const core::Context& ctx) {
  int32_t expected = 0;
  if (!state_.compare_exchange_strong(expected, 1)) return core::Error("服务已启动, 不能重复启动");
  auto sock = UdpSocket::Listen(port_);
  if (!sock.ok()) return sock.status();
  conn_ = *sock;
  logger::WithContext(ctx).Infof("服务已启动, listening on :{}", port_);
  loop_ = std::thread([this] { accept(); });
  return core::Status::Ok();
}

void Server::stop() {
  if (conn_) conn_->Close();
  state_.store(0);
  // The loop leaves only when Receive fails while state_ is 0, so both the close and the store
  // have to come before this join, or it could wait forever.
  if (loop_.joinable()) loop_.join();
  if (conn_) conn_->Release();  // the port is free again
}

void Server::accept() {
  const logger::Logger log = logger::WithContext(logger::NewGroupContext(
      logger::NewModuleContext(core::Context::Background(), "数据处理"), group_));
  log.Infof("接收数据: 开始接收数据");
  // One runtime for this loop's parse engines, used by this thread only.
  auto rt = scriptenv::Runtime::New();
  // The factory captures rt by reference; rt is declared before the pool and is therefore
  // destroyed after it.
  ParseVmPool pool([&]() {
    return ScriptVM::New("数据处理脚本", writeTimeout_, managedCtx_, program_, rt, group_);
  });
  Parser parser(pool, devices_, conn_);
  std::vector<uint8_t> buf(65536);
  for (;;) {
    UdpAddress from;
    auto n = conn_->Receive(buf, &from);
    if (!n.ok()) {
      if (state_.load() == 0) break;
      log.Errorf("接收数据: 客户端={}. 读取数据失败, {:+}", from.ToString(), n.status());
      continue;
    }
    const std::string addr = from.ToString();
    if (*n == 0) {
      log.Warnf("接收数据: 客户端={}. 接收到的数据长度为 0", addr);
      continue;
    }
    // A view into buf, valid only until the next Receive overwrites it.
    const std::span<const uint8_t> data(buf.data(), *n);
    if (log.IsLevelEnabled(logger::DebugLevel)) {
      log.Debugf("接收数据: 客户端={}. 接收到数据, {} byte, {}", addr, *n, BytesText(data));
    }
    auto points = parser.parse(log, from, data);
    if (!points.ok()) {
      log.Warnf("接收数据: 客户端={}. 解析数据失败, 接收到的数据为 {}, {:+}", addr, BytesText(data), points.status());
      continue;
    }
    if (points->empty()) {
      if (log.IsLevelEnabled(logger::DebugLevel)) {
        log.Debugf("接收数据: 客户端={}. 数据解析结果为空, {}", addr, BytesText(data));
      }
      continue;
    }
    for (const entity::Point& p : *points) {
      // A failed write is logged and the loop goes on: if the second of three points fails, the
      // third is still sent.
      if (auto st = app_.WritePoints(core::Context::Background(), p); !st.ok()) {
        log.Errorf("接收数据: 客户端={}. 发送实时数据失败, {{Table:{} ID:{} Fields:{}}}, {:+}", addr, p.Table, p.ID,
                   p.Fields.size(), st);
      }
    }
  }
}

}  // namespace service
