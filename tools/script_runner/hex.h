// Datagrams written as hexadecimal text: "4d3100d70800", "4d 31 00 d7",
// "4d:31:00" or with a leading "0x"; letter case does not matter.
//
// Thread-safety: pure functions.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/status.h"

namespace scriptrunner {

// The bytes of one datagram. Blanks, tabs, ':' and '-' between byte pairs
// are ignored. Fails on any other character, on an odd number of digits and
// on an empty datagram.
core::Result<std::vector<uint8_t>> ParseHex(std::string_view text);

// One datagram per line; blank lines and lines starting with '#' are
// skipped. An error names the line (1-based).
core::Result<std::vector<std::vector<uint8_t>>> ParseHexLines(std::string_view text);

// Lowercase digits, no separators.
std::string ToHex(std::span<const uint8_t> bytes);

}  // namespace scriptrunner
