// The failures of reading a number from text, worded once for the program
// (environment variables, schedule texts, tag values).
// Thread-safety: free functions without state.
#pragma once

#include <string_view>

#include "core/status.h"

namespace core {

// "\"<text>\" is not a decimal integer"
Status NotAnInteger(std::string_view text);
// "\"<text>\" does not fit a 64-bit integer"
Status IntegerOutOfRange(std::string_view text);
// "\"<text>\" is not a number"
Status NotANumber(std::string_view text);
// "\"<text>\" does not fit a 64-bit floating-point number"
Status NumberOutOfRange(std::string_view text);

}  // namespace core
