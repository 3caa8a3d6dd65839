// The transport a configuration names, made and connected.
//
// Thread-safety: NewMQ may be called from any thread; the connection it
// returns is the transport's (see its header).
#pragma once

#include "core/clock.h"
#include "core/status.h"
#include "sdk/mq/mq.h"

namespace mq {

// Creates and connects the transport named by cfg.Type (any letter case);
// "未知mq类型" for any other name. `clock` (which must outlive the connection)
// is handed to the transport.
core::Result<Connection> NewMQ(const Config& cfg, core::Clock& clock = core::SystemClock());

}  // namespace mq
