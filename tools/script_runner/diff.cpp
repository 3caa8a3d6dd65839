/*
 * Turns two lists of lines into a marked diff. Script produces an ordered edit script whose
 * entries point into the input vectors instead of copying the lines, so both inputs must outlive
 * it. DiffLines then picks the changed entries with their surrounding context and renders them as
 * text.
 */
#include "script_runner/diff.h"

#include <algorithm>
#include <cstdint>

namespace scriptrunner {
namespace {

enum class Op { kSame, kDel, kAdd };

// The edit script of a longest common subsequence; for very long inputs the
// table would be too large, so lines are then compared position by position.
std::vector<std::pair<Op, const std::string*>> Script(const std::vector<std::string>& a,
                                                      const std::vector<std::string>& b) {
  std::vector<std::pair<Op, const std::string*>> out;
  const size_t n = a.size(), m = b.size();
  // The table holds 4-byte cells, so the limit is about 64 MB. With 3999 lines on both sides it
  // has 4000 * 4000 = 16,000,000 cells and is still built.
  if (static_cast<uint64_t>(n + 1) * (m + 1) > 16'000'000) {
    for (size_t i = 0; i < std::max(n, m); ++i) {
      if (i < n && i < m && a[i] == b[i]) {
        out.emplace_back(Op::kSame, &a[i]);
        continue;
      }
      if (i < n) out.emplace_back(Op::kDel, &a[i]);
      if (i < m) out.emplace_back(Op::kAdd, &b[i]);
    }
    return out;
  }
  // len[i][j]: common subsequence length of a[i..] and b[j..].
  std::vector<uint32_t> len((n + 1) * (m + 1), 0);
  auto at = [&](size_t i, size_t j) -> uint32_t& { return len[i * (m + 1) + j]; };
  // Filled from the ends backwards because a cell reads the row below and the column to its right;
  // the extra last row and column stay 0 for an empty rest.
  for (size_t i = n; i-- > 0;) {
    for (size_t j = m; j-- > 0;) {
      at(i, j) = a[i] == b[j] ? at(i + 1, j + 1) + 1 : std::max(at(i + 1, j), at(i, j + 1));
    }
  }
  size_t i = 0, j = 0;
  while (i < n || j < m) {
    if (i < n && j < m && a[i] == b[j]) {
      out.emplace_back(Op::kSame, &a[i]);
      ++i;
      ++j;
    } else if (i < n && (j == m || at(i + 1, j) >= at(i, j + 1))) {
      out.emplace_back(Op::kDel, &a[i++]);  // removals before additions
    } else {
      out.emplace_back(Op::kAdd, &b[j++]);
    }
  }
  return out;
}

}  // namespace

std::vector<std::string> DiffLines(const std::vector<std::string>& expected, const std::vector<std::string>& actual) {
  if (expected == actual) return {};
  const auto script = Script(expected, actual);
  constexpr size_t kContext = 2;
  std::vector<bool> show(script.size(), false);
  for (size_t k = 0; k < script.size(); ++k) {
    if (script[k].first == Op::kSame) continue;
    // k is unsigned, so k - 2 would wrap round for the first two entries.
    const size_t from = k >= kContext ? k - kContext : 0;
    const size_t to = std::min(script.size(), k + kContext + 1);
    for (size_t x = from; x < to; ++x) show[x] = true;
  }
  std::vector<std::string> out;
  bool gap = false;
  for (size_t k = 0; k < script.size(); ++k) {
    if (!show[k]) {
      gap = true;
      continue;
    }
    // Set only between shown parts: hidden lines before the first or after the last one leave no
    // mark.
    if (gap && !out.empty()) out.emplace_back("  ...");
    gap = false;
    const char* mark = script[k].first == Op::kSame ? "  " : script[k].first == Op::kDel ? "- " : "+ ";
    out.push_back(mark + *script[k].second);
  }
  return out;
}

}  // namespace scriptrunner
