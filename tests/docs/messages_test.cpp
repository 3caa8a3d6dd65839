// docs/MESSAGES.md explains every text the driver logs at warning level and
// above or replies with. The texts are read from the sources: the first
// string literal inside a call of the warning and error log writers
// (Warnf, Errorf, Warnln, Errorln, WarnContext, ErrorContext, Fatalf), of
// the error makers (core::Error, Errorf, Wrapf, New400Response,
// New400ErrResponse, the configuration's Fail, the script abort of the CRC
// functions, the exceptions thrown into scripts by client.send) and every
// constant named k...Text. A text without a catalogue
// entry fails, and so does an entry whose text no longer appears in the
// sources. Placeholders are compared as "{}" whatever their format.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Token {
  enum Kind { kIdent, kString, kPunct } kind;
  std::string text;  // the identifier, the literal's value, or the character
  int line;
};

// The unescaped value of an ordinary literal's body.
std::string Unescape(const std::string& body) {
  std::string out;
  for (size_t i = 0; i < body.size(); ++i) {
    if (body[i] != '\\' || i + 1 == body.size()) {
      out += body[i];
      continue;
    }
    const char c = body[++i];
    switch (c) {
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      default:
        out += c;  // \" \\ \' and the rest as the character itself
    }
  }
  return out;
}

// Identifiers, string literals (adjacent ones joined) and punctuation of a
// C++ source, without comments, character literals or numbers.
std::vector<Token> Tokens(const std::string& src) {
  std::vector<Token> out;
  int line = 1;
  auto push_string = [&](std::string value) {
    if (!out.empty() && out.back().kind == Token::kString) {
      out.back().text += value;
    } else {
      out.push_back({Token::kString, std::move(value), line});
    }
  };
  for (size_t i = 0; i < src.size();) {
    const char c = src[i];
    if (c == '\n') ++line;
    if (c == '/' && i + 1 < src.size() && src[i + 1] == '/') {
      i = src.find('\n', i);
      if (i == std::string::npos) break;
      continue;
    }
    if (c == '/' && i + 1 < src.size() && src[i + 1] == '*') {
      const size_t end = src.find("*/", i + 2);
      line += static_cast<int>(std::count(src.begin() + static_cast<long>(i),
                                          src.begin() + static_cast<long>(end == std::string::npos ? src.size() : end),
                                          '\n'));
      i = end == std::string::npos ? src.size() : end + 2;
      continue;
    }
    if (c == 'R' && i + 1 < src.size() && src[i + 1] == '"') {  // raw literal R"d(...)d"
      const size_t open = src.find('(', i + 2);
      const std::string delim = ")" + src.substr(i + 2, open - i - 2) + "\"";
      const size_t close = src.find(delim, open);
      const std::string body = src.substr(open + 1, close - open - 1);
      push_string(body);
      line += static_cast<int>(std::count(body.begin(), body.end(), '\n'));
      i = close + delim.size();
      continue;
    }
    if (c == '"' || c == '\'') {
      size_t j = i + 1;
      while (j < src.size() && src[j] != c) j += src[j] == '\\' ? 2 : 1;
      if (c == '"') push_string(Unescape(src.substr(i + 1, j - i - 1)));
      i = j + 1;
      continue;
    }
    if (std::isalpha(static_cast<unsigned char>(c)) || c == '_') {
      size_t j = i;
      while (j < src.size() && (std::isalnum(static_cast<unsigned char>(src[j])) || src[j] == '_')) ++j;
      std::string word = src.substr(i, j - i);
      // A prefix of a literal (u8"...", L"...") belongs to it.
      if (j < src.size() && src[j] == '"' && (word == "u8" || word == "L" || word == "u" || word == "U")) {
        i = j;
        continue;
      }
      out.push_back({Token::kIdent, std::move(word), line});
      i = j;
      continue;
    }
    if (std::isdigit(static_cast<unsigned char>(c))) {
      while (i < src.size() && (std::isalnum(static_cast<unsigned char>(src[i])) || src[i] == '.' || src[i] == '\''))
        ++i;
      continue;
    }
    if (!std::isspace(static_cast<unsigned char>(c))) out.push_back({Token::kPunct, std::string(1, c), line});
    ++i;
  }
  return out;
}

// "{}" for every placeholder ("{}", "{:+}", "{:08x}"); "{{" and "}}" stay
// single braces; surrounding blanks dropped.
std::string Normal(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '{' && i + 1 < s.size() && s[i + 1] == '{') {
      out += '{';
      ++i;
    } else if (s[i] == '}' && i + 1 < s.size() && s[i + 1] == '}') {
      out += '}';
      ++i;
    } else if (s[i] == '{') {
      const size_t end = s.find('}', i);
      if (end == std::string::npos) {
        out += s.substr(i);
        break;
      }
      out += "{}";
      i = end;
    } else {
      out += s[i];
    }
  }
  const size_t first = out.find_first_not_of(" \n\r\t");
  if (first == std::string::npos) return "";
  return out.substr(first, out.find_last_not_of(" \n\r\t") - first + 1);
}

// Whether a text says anything beyond its placeholders and punctuation.
bool HasWords(const std::string& s) {
  for (size_t i = 0; i < s.size(); ++i) {
    const auto u = static_cast<unsigned char>(s[i]);
    if (std::isalpha(u) || u >= 0x80) return true;
  }
  return false;
}

struct Found {
  std::string file;
  int line;
};

// The message texts of the sources, and every literal (for the reverse check).
void ReadSources(std::map<std::string, Found>* texts, std::set<std::string>* literals) {
  static const std::set<std::string> kWriters = {
      "Warnf", "Errorf", "Warnln", "Errorln",        "WarnContext",       "ErrorContext", "Fatalf",
      "Wrapf", "Abort",  "Fail",   "New400Response", "New400ErrResponse", "Throw"};
  const std::filesystem::path root = std::filesystem::path(SOURCE_DIR) / "src";
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    const std::string ext = entry.path().extension().string();
    if (!entry.is_regular_file() || (ext != ".cpp" && ext != ".h")) continue;
    std::ifstream f(entry.path(), std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    const std::vector<Token> t = Tokens(ss.str());
    const std::string file = std::filesystem::relative(entry.path(), SOURCE_DIR).string();
    for (size_t i = 0; i < t.size(); ++i) {
      if (t[i].kind == Token::kString) literals->insert(Normal(t[i].text));
      if (t[i].kind != Token::kIdent || i + 1 >= t.size()) continue;
      const std::string& w = t[i].text;
      std::string text;
      if (w.size() > 5 && w[0] == 'k' && std::isupper(static_cast<unsigned char>(w[1])) &&
          w.compare(w.size() - 4, 4, "Text") == 0 && t[i + 1].text == "=" && i + 2 < t.size() &&
          t[i + 2].kind == Token::kString) {
        text = t[i + 2].text;
      } else {
        const bool core_error =
            w == "Error" && i >= 2 && t[i - 1].text == ":" && t[i - 2].text == ":" && i >= 3 && t[i - 3].text == "core";
        if ((kWriters.count(w) == 0 && !core_error) || t[i + 1].text != "(") continue;
        // The first literal that is an argument of the call itself, else the
        // first one nested in its arguments (Fail(1, fmt::format("...", ...))).
        int depth = 0;
        std::string nested;
        for (size_t j = i + 1; j < t.size(); ++j) {
          const std::string& x = t[j].text;
          if (t[j].kind == Token::kPunct && (x == "(" || x == "[" || x == "{")) ++depth;
          if (t[j].kind == Token::kPunct && (x == ")" || x == "]" || x == "}") && --depth == 0) break;
          if (t[j].kind != Token::kString) continue;
          if (depth == 1) {
            text = x;
            break;
          }
          if (nested.empty()) nested = x;
        }
        if (text.empty()) text = nested;
      }
      const std::string n = Normal(text);
      if (HasWords(n) && texts->count(n) == 0) (*texts)[n] = Found{file, t[i].line};
    }
  }
}

// The texts the catalogue explains: the first cell of its table rows, in backticks.
std::vector<std::string> ReadCatalogue() {
  std::ifstream f(MESSAGES_DOC);
  EXPECT_TRUE(f.good()) << MESSAGES_DOC;
  std::vector<std::string> out;
  for (std::string line; std::getline(f, line);) {
    if (line.rfind("| `", 0) != 0) continue;
    const size_t end = line.find("` |", 3);
    if (end == std::string::npos) continue;
    // Written as the log shows it: "{}" for a placeholder, braces as they
    // are, and "\n" or "\r" for a line break in a text.
    std::string text = line.substr(3, end - 3);
    for (size_t at = 0; (at = text.find('\\', at)) != std::string::npos; ++at) {
      if (at + 1 < text.size() && (text[at + 1] == 'n' || text[at + 1] == 'r')) {
        text.replace(at, 2, text[at + 1] == 'n' ? "\n" : "\r");
      }
    }
    const size_t first = text.find_first_not_of(' ');
    out.push_back(first == std::string::npos ? "" : text.substr(first, text.find_last_not_of(' ') - first + 1));
  }
  return out;
}

TEST(MessagesTest, EveryTextOfTheSourcesHasAnEntry) {
  std::map<std::string, Found> texts;
  std::set<std::string> literals;
  ReadSources(&texts, &literals);
  ASSERT_GT(texts.size(), 150u);  // the reader still finds the texts
  ASSERT_TRUE(texts.count("未找到驱动监听端口配置") == 1);
  ASSERT_TRUE(texts.count("解析数据: 客户端={}. 执行数据处理脚本失败, {}, {}") == 1);
  const std::vector<std::string> catalogue = ReadCatalogue();
  const std::set<std::string> documented(catalogue.begin(), catalogue.end());
  std::string missing;
  for (const auto& [text, at] : texts) {
    if (documented.count(text) == 0) missing += "\n  " + at.file + ":" + std::to_string(at.line) + ": `" + text + "`";
  }
  EXPECT_TRUE(missing.empty()) << "texts without an entry in docs/MESSAGES.md:" << missing;
}

TEST(MessagesTest, EveryEntryIsStillAText) {
  std::map<std::string, Found> texts;
  std::set<std::string> literals;
  ReadSources(&texts, &literals);
  std::string stale;
  std::set<std::string> seen;
  for (const std::string& text : ReadCatalogue()) {
    if (!seen.insert(text).second) stale += "\n  listed twice: `" + text + "`";
    if (literals.count(text) == 0) stale += "\n  `" + text + "`";
  }
  EXPECT_TRUE(stale.empty()) << "entries of docs/MESSAGES.md that no source holds:" << stale;
}

TEST(MessagesTest, TheReaderFindsTextsInEveryForm) {
  const auto t = Tokens(R"x(
    // log.Warnf("commented out {}", 1);
    log.Warnf("a {} "
              "b {:+}", x);
    return core::Error("plain");
    return core::Errorf("{}", fmt::format("nested {}", 2));
    constexpr const char* kSomeText = "constant";
    char c = '"'; auto s = u8"prefixed";
  )x");
  std::vector<std::string> strings;
  for (const Token& tok : t) {
    if (tok.kind == Token::kString) strings.push_back(tok.text);
  }
  EXPECT_EQ(strings, (std::vector<std::string>{"a {} b {:+}", "plain", "{}", "nested {}", "constant", "prefixed"}));
  EXPECT_EQ(Normal("a {:+} {{x}} {:08x}"), "a {} {x} {}");
  EXPECT_FALSE(HasWords(Normal("{}: {}")));
}

}  // namespace
