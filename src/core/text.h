// Small text helpers shared by the logger and the JSON writer.
// Thread-safety: free functions without state.
#pragma once

#include <cstdint>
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
// Whether the code point is Unicode white space (tab, line feed, vertical tab,
// form feed, carriage return, blank, U+0085, U+00A0, U+1680, U+2000-U+200A,
// U+2028, U+2029, U+202F, U+205F, U+3000).
bool IsUnicodeSpace(uint32_t cp);
// Trims Unicode white space from both ends; invalid UTF-8 is never trimmed.
std::string_view TrimSpace(std::string_view s);

}  // namespace core
