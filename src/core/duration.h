// Durations written as text: "10s", "1m30s", "1.5h", "300ms", "-2us".
// A bare integer counts as nanoseconds.
//
// Thread-safety: free functions without state.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "core/status.h"

namespace core {

using Duration = std::chrono::nanoseconds;

// Parses the text form; fails with a text naming the malformed input.
Result<Duration> ParseDuration(std::string_view text);
// The shortest text form: "1m30s", "10m0s", "5s", "1.5s", "300ms", "0s".
std::string FormatDuration(Duration d);

}  // namespace core
