// The one UDP port the driver listens on: CONFIG_PORT, else server.port.
//
// Thread-safety: stateless; runs once on the main thread at start-up.
#pragma once

#include <cstdint>

#include "core/status.h"
#include "logger/logger.h"
#include "sdk/driver/config.h"

namespace service {

// Logs as it goes (the module "启动驱动" is expected in `log`). Fails when
// CONFIG_PORT is not a decimal integer or when no positive port is found;
// the failure has already been logged. A port above 65535 is not refused
// here: listening fails later.
core::Result<int64_t> ResolveListenPort(const logger::Logger& log, const sdk::Loader::EnvLookup& env,
                                        const sdk::Loader& cfg);

}  // namespace service
