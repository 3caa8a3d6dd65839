/*
 * Builds the error statuses for unreadable numbers, each quoting the offending text and keeping
 * malformed input apart from values out of range.
 */
#include "core/reading.h"

namespace core {

Status NotAnInteger(std::string_view text) { return Errorf("\"{}\" is not a decimal integer", text); }
Status IntegerOutOfRange(std::string_view text) { return Errorf("\"{}\" does not fit a 64-bit integer", text); }
Status NotANumber(std::string_view text) { return Errorf("\"{}\" is not a number", text); }
Status NumberOutOfRange(std::string_view text) {
  return Errorf("\"{}\" does not fit a 64-bit floating-point number", text);
}

}  // namespace core
