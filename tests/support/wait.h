// Waiting on events in tests: poll a condition with a generous bound
// instead of sleeping for a guessed time.
//
// Thread-safety: functions only.
#pragma once

#include <chrono>
#include <functional>

namespace testsupport {

// Polls `done` every 20 ms for up to `bound`: true once it held.
bool Eventually(const std::function<bool()>& done, std::chrono::milliseconds bound = std::chrono::seconds(30));

// Something accepts TCP connections on the loopback port.
bool TcpListening(int port);

}  // namespace testsupport
