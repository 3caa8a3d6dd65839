/*
 * Checks the conversion between hex text and bytes in both directions. ParseHex handles one
 * datagram, ParseHexLines a text with one per line, and their exact error messages are compared
 * because users see them. ToHex is checked by reading its output back.
 */
#include "script_runner/hex.h"

#include <gtest/gtest.h>

namespace scriptrunner {
namespace {

struct HexCase {
  const char* text;
  std::vector<uint8_t> bytes;  // empty: an error is expected
  const char* error;
};

// Columns count from 1 and include separators: in "0 1" the blank at column 2 splits a pair. A
// separator is accepted only between complete pairs.
TEST(ParseHex, AcceptsCommonSpellingsAndRejectsTheRest) {
  const HexCase cases[] = {
      {"4d3100d70800", {0x4d, 0x31, 0x00, 0xd7, 0x08, 0x00}, ""},
      {"4D 31 00 D7", {0x4d, 0x31, 0x00, 0xd7}, ""},
      {"0x0aFF", {0x0a, 0xff}, ""},
      {"01:02-03\t04\r", {1, 2, 3, 4}, ""},
      {"  ff  ", {0xff}, ""},
      {"abc", {}, "odd number of hex digits"},
      {"0g", {}, "'g' at column 2 is not a hex digit"},
      {"0 1", {}, "hex digit pair split at column 2"},
      {"", {}, "no bytes"},
      {"0x", {}, "no bytes"},
  };
  for (const HexCase& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = ParseHex(c.text);
    if (c.bytes.empty()) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.status().message(), c.error);
    } else {
      ASSERT_TRUE(got.ok()) << got.status().message();
      EXPECT_EQ(*got, c.bytes);
    }
  }
}

TEST(ParseHexLines, OneDatagramPerLineSkippingCommentsAndNamingTheBadLine) {
  auto got = ParseHexLines("# meter readings\n4d31\n\n  # indented comment\n0102 03\r\n");
  ASSERT_TRUE(got.ok()) << got.status().message();
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0], (std::vector<uint8_t>{0x4d, 0x31}));
  EXPECT_EQ((*got)[1], (std::vector<uint8_t>{1, 2, 3}));

  // Blank lines are skipped as datagrams but still counted, so the bad line is number 3.
  auto bad = ParseHexLines("0102\n\n01zz\n");
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.status().message(), "line 3: 'z' at column 3 is not a hex digit");
}

TEST(ToHex, LowercaseWithoutSeparatorsAndReadsBack) {
  const std::vector<uint8_t> bytes = {0x00, 0x0f, 0xa5, 0xff};
  EXPECT_EQ(ToHex(bytes), "000fa5ff");
  EXPECT_EQ(*ParseHex(ToHex(bytes)), bytes);
}

}  // namespace
}  // namespace scriptrunner
