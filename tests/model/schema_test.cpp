// The schema document, byte for byte: the platform shows what it reads
// there, so a change of the text must be a change made on purpose (then
// testdata/schema_document.txt changes with it, and the diff shows it).
#include "model/schema.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>

#include "core/text.h"
#include "support/process.h"

namespace model {
namespace {

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(SchemaTest, DocumentIsTheKeptText) {
  const std::string want = Slurp(testsupport::SourceDir() + "/tests/model/testdata/schema_document.txt");
  ASSERT_FALSE(want.empty()) << "the kept copy of the document is missing";
  const std::string& got = Schema();
  const auto [g, w] = std::mismatch(got.begin(), got.end(), want.begin(), want.end());
  const size_t at = static_cast<size_t>(g - got.begin());
  const size_t from = at < 60 ? 0 : at - 60;
  EXPECT_TRUE(g == got.end() && w == want.end())
      << "first difference at byte " << at << " of " << got.size() << " (kept: " << want.size() << ")\n"
      << "built: ..." << got.substr(from, 120) << "\nkept:  ..." << want.substr(from, 120);
}

// Each default script goes into the document whole, as a string literal:
// the parse script once, the command script twice, the timer script three
// times.
TEST(SchemaTest, DefaultScriptsAppearWhereTheFormsUseThem) {
  const auto count = [](const std::string& text, const std::string& part) {
    int n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
  };
  const struct {
    const char* script;
    int times;
  } cases[] = {{kDefaultParseScript, 1}, {kDefaultCommandScript, 2}, {kDefaultTimerScript, 3}};
  for (const auto& c : cases) {
    std::string literal;
    core::AppendJsonString(literal, c.script);
    EXPECT_EQ(count(Schema(), "\"defaultScript\": " + literal), c.times) << c.script;
  }
}

}  // namespace
}  // namespace model
