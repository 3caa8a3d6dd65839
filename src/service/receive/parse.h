// The parse pipeline: a datagram -> the parse script -> data points of known
// devices (the script's result is read into records by the script glue,
// service/script/parse_result.h).
//
// Thread-safety: a Parser (with its engine pool) is used by the one receive
// loop thread of its server.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/status.h"
#include "logger/logger.h"
#include "sdk/entity/point.h"
#include "service/net/log_limit.h"
#include "service/net/udp_socket.h"
#include "service/receive/device_mgr.h"

namespace service {

class ScriptVM;
class ParseReturn;
struct ParseResult;

// Idle parse engines of one server, all on one runtime; new ones on demand.
class ParseVmPool {
 public:
  using Factory = std::function<core::Result<std::unique_ptr<ScriptVM>>()>;
  static constexpr size_t kMaxIdle = 4;  // one loop uses one engine at a time
  explicit ParseVmPool(Factory f);
  ~ParseVmPool();
  ParseVmPool(const ParseVmPool&) = delete;
  ParseVmPool& operator=(const ParseVmPool&) = delete;
  core::Result<std::unique_ptr<ScriptVM>> Get();
  // Keeps the engine for later (or drops it when enough are idle); never throws.
  void Put(std::unique_ptr<ScriptVM> vm) noexcept;

 private:
  Factory factory_;
  std::vector<std::unique_ptr<ScriptVM>> idle_;
};

class Parser {
 public:
  // `limiter` bounds the warnings of bad datagrams (a receive loop's); without
  // one every warning is written.
  Parser(ParseVmPool& pool, std::shared_ptr<const DeviceMgr> devices, std::shared_ptr<UdpSocket> listener,
         LogLimiter& limiter)
      : pool_(pool),
        devices_(std::move(devices)),
        tag_owner_(std::make_shared<std::shared_ptr<const DeviceMgr>>(devices_)),
        listener_(std::move(listener)),
        limiter_(limiter) {}
  Parser(ParseVmPool& pool, std::shared_ptr<const DeviceMgr> devices, std::shared_ptr<UdpSocket> listener)
      : Parser(pool, std::move(devices), std::move(listener), unlimited_) {}
  Parser(const Parser&) = delete;
  // Longest run of the script (and of reading its result) per datagram; 0: none.
  void SetTimeout(std::chrono::milliseconds t) { timeout_ = t; }
  Parser& operator=(const Parser&) = delete;

  // The points of the datagram; an error when the whole datagram is unusable.
  // `log` carries the module "数据处理" and the group.
  core::Result<std::vector<entity::Point>> parse(const logger::Logger& log, const UdpAddress& from,
                                                 std::span<const uint8_t> data);

 private:
  class Rejections;
  struct Judged;
  // The points of the script's result, each record's warnings written.
  Judged Judge(const Rejections& reject, ScriptVM& vm, const core::Result<ParseReturn>& result,
               std::span<const uint8_t> data) const;
  // The one device a record names, or nullptr (its warning written).
  const model::Device* FindDevice(const Rejections& reject, const std::string& table, const std::string& id) const;
  // Appends the point of `device` made of the record's values for its tags;
  // none (its warning written) when no tag of the device has a value.
  void AddPoint(const Rejections& reject, const model::Device& device, const std::string& table, const ParseResult& r,
                std::vector<entity::Point>& points) const;

  ParseVmPool& pool_;
  std::shared_ptr<const DeviceMgr> devices_;
  // This parser's own hold on the device table. The tags of a point share
  // it rather than the count of the tag records themselves, which every
  // receive loop would change for every value of every datagram.
  std::shared_ptr<const void> tag_owner_;
  std::shared_ptr<UdpSocket> listener_;
  std::chrono::milliseconds timeout_{0};
  LogLimiter unlimited_{UINT32_MAX};
  LogLimiter& limiter_;
};

}  // namespace service
