// The script context store: key/value stores that outlive single parse runs.
// Named contexts live for the process; device contexts until the next driver
// start. Parse scripts reach them through six functions attached to their
// `client` object.
//
// A stored value stays in the engine runtime of the instance that stored it
// (its owner); the entry keeps that runtime and engine context alive, so a
// value never points into a freed runtime, even after the pool dropped the
// instance or the driver restarted (library globals not yet loaded then fail
// with an error instead of reaching the dropped instance). The owner - the
// very engine context that stored the value, whatever the script-visible
// `__owner_id__` says - reads back the very object; any other instance gets a
// copy made for it (strings of every internal form, big integers, Buffers
// re-made from their bytes, objects copied member by member, shared and
// self-containing objects copied once).
//
// Thread-safety: every operation takes the lock of the one map it touches.
// Values are created, copied and freed by the thread running the script that
// puts, reads or removes them; the runtimes involved must not be running a
// script on another thread at that moment (parse runs are made one at a time
// by the receive loop, and a restart stops the old loop first).
#pragma once

#include <quickjs.h>

#include <map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/mutex.h"
#include "core/status.h"
#include "scriptenv/vm.h"

namespace context {

// One stored value and what keeps it valid.
class DataValue {
 public:
  DataValue(JSContext* owner_ctx, JSValueConst v, std::string owner);
  DataValue(const DataValue&) = delete;
  DataValue& operator=(const DataValue&) = delete;

  const std::string& owner() const { return owner_; }
  JSContext* ctx() const { return ctx_.get(); }
  JSValueConst value() const { return value_.get(); }

 private:
  struct ContextRelease {
    void operator()(JSContext* ctx) const { JS_FreeContext(ctx); }
  };
  // Released in reverse order: the value, then the context, then the runtime.
  std::shared_ptr<scriptenv::Runtime> rt_;
  std::unique_ptr<JSContext, ContextRelease> ctx_;  // a counted reference
  scriptenv::Value value_;
  std::string owner_;
};

class DataContext {
 public:
  // `key` must be valid (see managed_context.cpp); the value is taken as it is.
  void Put(const std::string& key, std::shared_ptr<DataValue> v);
  bool ContainsKey(const std::string& key) const;
  std::shared_ptr<DataValue> Get(const std::string& key) const;
  std::shared_ptr<DataValue> GetAndRemove(const std::string& key);
  void Remove(const std::string& key);
  void Clear();

 private:
  mutable core::SharedMutex lock_;
  std::unordered_map<std::string, std::shared_ptr<DataValue>> data_ GUARDED_BY(lock_);
};

class ManagedContext {
 public:
  std::shared_ptr<DataContext> GetContext(const std::string& id);
  void RemoveContext(const std::string& id);
  std::vector<std::string> GetContextIds() const;
  std::shared_ptr<DataContext> GetDeviceContext(const std::string& key);
  void RemoveDeviceContext(const std::string& key);
  std::vector<std::string> GetDeviceContextIds() const;
  // Keeps only the device contexts of the given custom ids; an empty list drops all.
  void Intersection(const std::vector<std::string>& custom_ids);

  // Gives the instance an owner id and attaches getContext, removeContext,
  // getContextIds, getDeviceContext, removeDeviceContext and
  // getDeviceContextIds to `target`. The registry must outlive the instance.
  core::Status Attach(scriptenv::Ref target);

 private:
  using Map = std::map<std::string, std::shared_ptr<DataContext>>;
  // One set of contexts by id, with its lock.
  struct Registry {
    mutable core::SharedMutex lock;
    Map map GUARDED_BY(lock);
  };
  static std::shared_ptr<DataContext> Open(Registry& r, const std::string& id, const char* line);

  Registry contexts_;
  Registry deviceContexts_;
};

// The owner id of an instance as scripts see it (the read-only global
// __owner_id__), drawn when it has none. Only informative: ownership is
// decided by the engine context.
std::string OwnerId(JSContext* ctx);

// A copy of `v` (a value of `src`) made for `dst`, by the rules above.
JSValue CopyValue(JSContext* src, JSValueConst v, JSContext* dst);

}  // namespace context
