// Line differences between an expected and an actual output, for golden
// files.
//
// Thread-safety: pure function.
#pragma once

#include <string>
#include <vector>

namespace scriptrunner {

// Empty when the two are equal; otherwise the lines of both in a common
// order, each marked "- " (only expected), "+ " (only actual) or "  " (in
// both, shown only within two lines of a change; "  ..." marks a gap).
std::vector<std::string> DiffLines(const std::vector<std::string>& expected, const std::vector<std::string>& actual);

}  // namespace scriptrunner
