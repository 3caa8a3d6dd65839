// Running a connection callback (Connect or Lost) on a transport's own thread.
//
// Transports call their callbacks from library or reconnection threads, where
// an error that ended the process would skip the stop sequence: a failure,
// returned or thrown, is logged as `failure` followed by its text, and the
// transport goes on.
//
// Thread-safety: stateless; logging never throws.
#pragma once

#include <functional>

#include "core/status.h"

namespace mq {

void RunCallback(const char* failure, const std::function<core::Status()>& call) noexcept;

}  // namespace mq
