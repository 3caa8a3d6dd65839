/*
 * Keeps two lookups: device to table, replaced as a whole under a writer lock, and key to last
 * value, spread by hash over shards that each have their own mutex.
 */
#include "sdk/driver/caches.h"

#include <functional>

namespace sdk {

void DeviceTables::Replace(const std::vector<std::pair<std::string, std::vector<std::string>>>& tables) {
  std::unordered_map<std::string, std::string> last;
  std::unordered_map<std::string, std::set<std::string>> all;
  for (const auto& [table, devices] : tables) {
    for (const auto& d : devices) {
      last[d] = table;
      all[d].insert(table);
    }
  }
  // Both maps are built before locking and swapped together, so a reader sees a matching pair. The
  // old contents are freed after the lock is released, since lk is destroyed before them.
  core::WriterLock lk(mu_);
  cacheConfig_.swap(last);
  cacheConfigNum_.swap(all);
}

core::Result<std::string> DeviceTables::TableOf(const std::string& device) const {
  core::ReaderLock lk(mu_);
  const auto it = cacheConfig_.find(device);
  if (it == cacheConfig_.end()) return core::Error("传入表id为空且未在配置中找到");
  // The set holds distinct names, so a device listed twice under one table still resolves.
  if (auto n = cacheConfigNum_.find(device); n != cacheConfigNum_.end() && n->second.size() > 1) {
    return core::Error("传入表id为空且在配置中找到多个表id");
  }
  return it->second;
}

ValueCache::Shard& ValueCache::ShardOf(const std::string& key) const {
  return shards_[std::hash<std::string>{}(key) % shards_.size()];
}

std::optional<double> ValueCache::Get(const std::string& key) const {
  Shard& s = ShardOf(key);
  core::MutexLock lk(s.mu);
  const auto it = s.values.find(key);
  if (it == s.values.end()) return std::nullopt;
  return it->second;
}

void ValueCache::Set(const std::string& key, double v) {
  Shard& s = ShardOf(key);
  core::MutexLock lk(s.mu);
  s.values[key] = v;
}

}  // namespace sdk
