#include "script_runner/diff.h"

#include <gtest/gtest.h>

namespace scriptrunner {
namespace {

using Lines = std::vector<std::string>;

TEST(DiffLines, EqualOutputsGiveNothing) { EXPECT_TRUE(DiffLines({"a", "b"}, {"a", "b"}).empty()); }

TEST(DiffLines, MarksChangedLinesWithTheirContext) {
  struct Case {
    Lines expected, actual, diff;
  };
  const Case cases[] = {
      // one changed line in the middle of a long output: two lines of context, gaps marked
      {{"1", "2", "3", "4", "5", "6", "7", "8"},
       {"1", "2", "3", "4", "x", "6", "7", "8"},
       {"  3", "  4", "- 5", "+ x", "  6", "  7"}},
      // a line missing at the end, a line added at the front
      {{"a", "b"}, {"a"}, {"  a", "- b"}},
      {{"a"}, {"new", "a"}, {"+ new", "  a"}},
      // two changes far apart
      {{"1", "2", "3", "4", "5", "6", "7", "8", "9"},
       {"x", "2", "3", "4", "5", "6", "7", "8", "y"},
       {"- 1", "+ x", "  2", "  3", "  ...", "  7", "  8", "- 9", "+ y"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DiffLines(c.expected, c.actual), c.diff);
  }
}

}  // namespace
}  // namespace scriptrunner
