// Small text helpers shared by the logger and the JSON writer.
// Thread-safety: free functions without state.
#pragma once

#include <string>
#include <string_view>

namespace core {

// Appends `s` as a JSON string literal (with the quotes). Invalid UTF-8 becomes
// U+FFFD; U+2028 and U+2029 are escaped; with `escape_html` also <, > and &.
void AppendJsonString(std::string& out, std::string_view s, bool escape_html = false);

// Upper-cases ASCII letters.
std::string AsciiUpper(std::string_view s);
// Lower-cases ASCII letters.
std::string AsciiLower(std::string_view s);
// Trims ASCII white space from both ends.
std::string_view TrimSpace(std::string_view s);

}  // namespace core
