// Concurrent caches of the SDK's application object.
//
// DeviceTables: device identifier → the table(s) listing it, filled from each
// start request; used when a caller leaves the table out.
// ValueCache: "table__device__tag" → the last value published with the save
// flag; read by the range rules.
//
// Thread-safety: every operation may be called from any thread. Reading a
// value and storing the next one are separate steps: concurrent writers of
// the same key race and the later store wins.
#pragma once

#include <array>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/mutex.h"
#include "core/status.h"

namespace sdk {

class DeviceTables {
 public:
  // Replaces the whole content: `tables` lists each table with its devices,
  // in configuration order; a device in several tables maps to the last one.
  void Replace(const std::vector<std::pair<std::string, std::vector<std::string>>>& tables);
  // The table of `device`; "传入表id为空且未在配置中找到" when none lists it,
  // "传入表id为空且在配置中找到多个表id" when several do.
  core::Result<std::string> TableOf(const std::string& device) const;

 private:
  mutable core::SharedMutex mu_;
  std::unordered_map<std::string, std::string> cacheConfig_ GUARDED_BY(mu_);
  std::unordered_map<std::string, std::set<std::string>> cacheConfigNum_ GUARDED_BY(mu_);
};

class ValueCache {
 public:
  std::optional<double> Get(const std::string& key) const;
  void Set(const std::string& key, double v);

 private:
  // A cache line each, so that loops on different cores working on
  // different shards do not pass one line back and forth.
  struct alignas(64) Shard {
    mutable core::Mutex mu;
    std::unordered_map<std::string, double> values GUARDED_BY(mu);
  };
  Shard& ShardOf(const std::string& key) const;
  mutable std::array<Shard, 16> shards_;
};

}  // namespace sdk
