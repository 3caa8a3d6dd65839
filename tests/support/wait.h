// Waiting on events in tests: poll a condition with a generous bound
// instead of sleeping for a guessed time.
//
// Thread-safety: functions only.
#pragma once

#include <chrono>
#include <functional>

namespace core {
class ManualClock;
}  // namespace core

namespace testsupport {

// Polls `done` every 20 ms for up to `bound`: true once it held.
bool Eventually(const std::function<bool()>& done, std::chrono::milliseconds bound = std::chrono::seconds(30));

// Lets every wait begun on `clock` pass as soon as it has begun (the clock
// moved on by the wait's length), until `done` holds: for a retry loop whose
// number of attempts the test cannot know (a server that takes its time to
// come back). Polls as Eventually does; false after `bound`.
bool PassWaitsUntil(core::ManualClock& clock, const std::function<bool()>& done,
                    std::chrono::milliseconds bound = std::chrono::seconds(30));

// Something accepts TCP connections on the loopback port.
bool TcpListening(int port);

}  // namespace testsupport
