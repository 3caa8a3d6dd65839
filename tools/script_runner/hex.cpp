/*
 * Converts between hexadecimal text and bytes. ParseHex reads one datagram, ParseHexLines cuts a
 * text into lines and passes those with data to ParseHex, and ToHex goes the other way. Errors
 * come back as a Result, and the first one ends the parse.
 */
#include "script_runner/hex.h"

#include <fmt/format.h>

namespace scriptrunner {
namespace {

int Digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool Separator(char c) { return c == ' ' || c == '\t' || c == ':' || c == '-' || c == '\r'; }

}  // namespace

core::Result<std::vector<uint8_t>> ParseHex(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && Separator(text[i])) ++i;
  // Accepted once, at the start: in "0x01 0x02" the second x is reported as not a hex digit.
  if (text.size() - i >= 2 && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X')) i += 2;
  std::vector<uint8_t> out;
  int high = -1;  // the first digit of a pair, once read
  for (; i < text.size(); ++i) {
    const char c = text[i];
    const int d = Digit(c);
    if (d < 0) {
      // A separator may stand between pairs but not inside one: "4d 31" passes, "4 d31" fails at
      // column 2.
      if (Separator(c) && high < 0) continue;
      if (Separator(c)) return core::Errorf("hex digit pair split at column {}", i + 1);
      return core::Errorf("'{}' at column {} is not a hex digit", c, i + 1);
    }
    if (high < 0) {
      high = d;
    } else {
      // For "4d", high is 4 and d is 13, giving 4 << 4 | 13 = 0x4d.
      out.push_back(static_cast<uint8_t>(high << 4 | d));
      high = -1;
    }
  }
  if (high >= 0) return core::Error("odd number of hex digits");
  if (out.empty()) return core::Error("no bytes");
  return out;
}

core::Result<std::vector<std::vector<uint8_t>>> ParseHexLines(std::string_view text) {
  std::vector<std::vector<uint8_t>> out;
  size_t line = 0;
  while (!text.empty()) {
    ++line;
    const size_t nl = text.find('\n');
    std::string_view l = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    const size_t first = l.find_first_not_of(" \t\r");
    // Skipped lines still count in line, so an error's number matches the text.
    if (first == std::string_view::npos || l[first] == '#') continue;
    auto bytes = ParseHex(l);
    if (!bytes.ok()) return core::Errorf("line {}: {}", line, bytes.status().message());
    out.push_back(std::move(*bytes));
  }
  return out;
}

std::string ToHex(std::span<const uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0f]);
  }
  return out;
}

}  // namespace scriptrunner
