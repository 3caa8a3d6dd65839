// The run of a table's command script for one command: a fresh engine
// instance, the script's top level, then handler(client, serialNo, table,
// deviceId, deviceIp, devicePort, command), whose result must be a non-empty
// Buffer: the datagram. `client.send(host, port, data)` sends further
// datagrams from a system-chosen address.
//
// Thread-safety: any number of runs at once; CommandRuns may be used from
// any thread at any time.
#pragma once

#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/mutex.h"
#include "core/status.h"
#include "logger/logger.h"

namespace scriptenv {
class Runtime;
struct Program;
}  // namespace scriptenv

namespace service {

// The command runs going on, so that a driver start or stop can end them:
// from BeginStopping until the matching EndStopping every run that is going
// or starts is stopped at once (its command fails with the stopped-run
// text). Calls nest.
class CommandRuns {
 public:
  void BeginStopping() EXCLUDES(mu_);
  void EndStopping() EXCLUDES(mu_);

 private:
  friend class CommandRun;
  core::Mutex mu_;
  std::set<scriptenv::Runtime*> running_ GUARDED_BY(mu_);
  int stopping_ GUARDED_BY(mu_) = 0;
};

// What the handler is called with besides its client.
struct CommandCall {
  std::string serialNo;
  std::string tableId;
  std::string deviceId;
  std::string host;  // trimmed
  int64_t port = 0;
  std::string command_json;  // the command record's JSON form, given to the script as a plain object
};

// Runs `program` for one command, bounded by `ctx` and known to `runs` while
// it lasts; the datagram's bytes, never empty. Lines go to `log`.
core::Result<std::vector<uint8_t>> RunCommandScript(const core::Context& ctx, const logger::Logger& log,
                                                    CommandRuns& runs, const scriptenv::Program& program,
                                                    const CommandCall& call);

}  // namespace service
