/*
 * Exercises the logger through what reaches its sink. Most tests build a logger over a MemorySink,
 * log one message and compare the record with the expected text or attributes. Context setters
 * return a new token, which WithContext turns into attributes of the records; the From getters
 * read the same values back. Two tests work on the process-wide default logger, which they
 * replace, so it carries over into whatever runs after them in the same process.
 */
#include "logger/logger.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>

#include "logger/memory_sink.h"
#include "support/process.h"

namespace logger {
namespace {

using testing::MakeLogger;
using testing::MemorySink;

// Everything after "msg":"..." in a JSON record.
std::string AttrsOf(const std::string& record) {
  // ordered_json keeps the keys as they stand in the record, so comparing the dump checks the
  // order of the attributes as well as their values.
  auto j = nlohmann::ordered_json::parse(record);
  j.erase("time");
  j.erase("level");
  j.erase("msg");
  return j.dump();
}

// A message the sink could never take is counted as dropped without being
// written; one that fits whole, up to the limit itself, is written whole.
TEST(LoggerTest, MessagesLongerThanTheSinkTakesAreDropped) {
  auto sink = std::make_shared<MemorySink>();
  // The limit is held against the message alone: a message of 100 bytes is written although its
  // time and level make the record longer.
  sink->max_record = 100;
  const Logger l = MakeLogger(sink, false);
  const struct {
    size_t size;
    bool written;
  } cases[] = {{99, true}, {100, true}, {101, false}, {10000, false}};
  int dropped = 0;
  for (const auto& c : cases) {
    const size_t before = sink->records().size();
    // The text comes from two arguments so that the limit has to cover the formatted whole. At
    // size 101 the first argument has exactly 100 bytes and would fit; the final 'y' takes it
    // over.
    l.Infof("{}{}", std::string(c.size - 1, 'x'), 'y');
    ASSERT_EQ(sink->records().size(), before + (c.written ? 1 : 0)) << c.size;
    if (c.written) {
      EXPECT_NE(sink->last().find(std::string(c.size - 1, 'x') + "y"), std::string::npos) << c.size;
    } else {
      ++dropped;
    }
    // The count runs on across the cases: 0, 0, 1, 2.
    EXPECT_EQ(sink->dropped.load(), dropped) << c.size;
  }
}

TEST(LoggerTest, LevelNumbersMapToSeverities) {
  // Panic and Fatal let through the same calls as Error, and the numbers outside the named levels,
  // 6 and 99, behave as InfoLevel.
  const struct {
    LogLevel level;
    bool debug, info, warn, error;
  } cases[] = {
      {PanicLevel, false, false, false, true},
      {FatalLevel, false, false, false, true},
      {ErrorLevel, false, false, false, true},
      {WarnLevel, false, false, true, true},
      {InfoLevel, false, true, true, true},
      {DebugLevel, true, true, true, true},
      {6, false, true, true, true},
      {99, false, true, true, true},
  };
  for (const auto& c : cases) {
    auto sink = std::make_shared<MemorySink>();
    const Logger l = MakeLogger(sink, true, {}, c.level);
    EXPECT_EQ(l.IsLevelEnabled(DebugLevel), c.debug) << c.level;
    l.Debugf("d");
    l.Infof("i");
    l.Warnf("w");
    l.Errorf("e");
    // Each true counts as 1, so WarnLevel expects 0 + 0 + 1 + 1 = 2 records.
    const size_t want = c.debug + c.info + c.warn + c.error;
    EXPECT_EQ(sink->records().size(), want) << "level " << c.level;
  }
}

TEST(LoggerTest, JsonRecordStartsWithTimeLevelMsg) {
  auto sink = std::make_shared<MemorySink>();
  const Logger l = MakeLogger(sink, true).WithField("k", "v").WithField("n", 3);
  l.Warnf("接收数据: {} \"q\"", 5);
  const std::string rec = sink->last();
  // The shape fixes the key order, milliseconds, a zone of Z or an hour and minute offset, and the
  // closing newline. Quotes in the message are escaped, while the Chinese text stays as it is.
  static const std::regex kShape(
      R"re(^\{"time":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(Z|[+-]\d\d:\d\d)","level":"WARN","msg":"接收数据: 5 \\"q\\"","k":"v","n":3\}\n$)re");
  EXPECT_TRUE(std::regex_match(rec, kShape)) << rec;
}

TEST(LoggerTest, TextRecordQuotesOnlyWhereNeeded) {
  auto sink = std::make_shared<MemorySink>();
  const Logger l = MakeLogger(sink, false).WithField("module", "启动驱动").WithField("e", "");
  l.Infof("版本: {}", "v4.0.2");
  const std::string rec = sink->last();
  // The message is quoted because it holds a space and `e` because it is empty; the Chinese module
  // name needs no quotes.
  EXPECT_NE(rec.find(" level=INFO msg=\"版本: v4.0.2\" module=启动驱动 e=\"\"\n"), std::string::npos) << rec;
  // Searching backwards from position 0 can match only at the very start, so this is a prefix
  // test.
  EXPECT_EQ(rec.rfind("time=", 0), 0u);
}

TEST(LoggerTest, ContextAttributesComeInFixedOrder) {
  auto sink = std::make_shared<MemorySink>();
  const Logger l = MakeLogger(sink, true, {"p1-s1-d1", "p1"});
  core::Context ctx = core::Context();
  // Set in a different order than they are written.
  ctx = NewDetailContext(ctx, "why");
  ctx = NewFlowContext(ctx, "f");
  ctx = NewTableDataContext(ctx, "dev1");
  ctx = NewFocusContext(ctx, FocusNotice);
  ctx = NewSuggestContext(ctx, "hint");
  ctx = NewGroupContext(ctx, "g1");
  ctx = NewTableContext(ctx, "t1");
  ctx = NewModuleContext(ctx, "数据处理");
  ctx = NewTagContext(ctx, "tag1");
  ctx = NewUserIDContext(ctx, "u1");
  ctx = NewTraceIDContext(ctx, "tr1");
  // Both ids are written as hex, byte 0 first: setting byte 15 of the trace id puts "ab" at the
  // end of its 32 digits, and setting byte 0 of the span id puts "01" at the front of its 16.
  SpanContext span;
  span.trace_id[15] = 0xab;
  span.span_id[0] = 0x01;
  ctx = NewSpanContext(ctx, span);
  l.WithContext(ctx).Infof("m");
  // "trace_id" comes from NewTraceIDContext and "traceId" from the span, two separate attributes.
  // The token names no service or project, so both are filled in from the logger's identity.
  EXPECT_EQ(AttrsOf(sink->last()),
            R"({"trace_id":"tr1","user_id":"u1","tag":"tag1",)"
            R"("traceId":"000000000000000000000000000000ab","spanId":"0100000000000000",)"
            R"("logType":"__syslog__","service":"p1-s1-d1","module":"数据处理","projectId":"p1",)"
            R"("table":"t1","group":"g1","suggest":"hint","focus":1,"tableData":"dev1",)"
            R"("flow":"f","detail":"why"})");
}

TEST(LoggerTest, TableOnlyTokenGetsSyslogIdentity) {
  auto sink = std::make_shared<MemorySink>();
  const Logger l = MakeLogger(sink, true, {"p1-s1-d1", "p1"});
  l.WithContext(NewTableContext(core::Context(), "t1")).Infof("m");
  EXPECT_EQ(AttrsOf(sink->last()), R"({"logType":"__syslog__","service":"p1-s1-d1","projectId":"p1","table":"t1"})");
  // The token's own project and service win over the logger's identity.
  auto ctx = NewProjectContext(NewServiceContext(core::Context(), "svc"), "p2");
  l.WithContext(ctx).Infof("m");
  EXPECT_EQ(AttrsOf(sink->last()), R"({"logType":"__syslog__","service":"svc","projectId":"p2"})");
  // Without any identity nothing is added.
  MakeLogger(sink, true).WithContext(core::Context()).Infof("m");
  EXPECT_EQ(AttrsOf(sink->last()), "{}");
}

TEST(LoggerTest, FocusAndStackAttributes) {
  auto sink = std::make_shared<MemorySink>();
  const Logger l = MakeLogger(sink, true);
  // A focus of 0 counts as unset and writes no attribute.
  l.WithContext(NewFocusContext(core::Context(), 0)).Infof("m");
  EXPECT_EQ(AttrsOf(sink->last()), "{}");
  l.WithContext(NewStackContext(core::Context(), core::WithStack(core::Error("boom")))).Errorf("m");
  const auto j = nlohmann::json::parse(sink->last());
  const std::string stack = j.at("stack");
  // The stack text opens with the error message on a line of its own.
  EXPECT_EQ(stack.rfind("boom\n", 0), 0u) << stack;
}

TEST(LoggerTest, ErrorContext) {
  const core::Context base = NewTableContext(core::Context(), "t");
  // No error: the same token.
  EXPECT_EQ(FromDetailContext(NewErrorContext(base, core::Status::Ok())), "");
  const core::Context plain = NewErrorContext(base, core::Error("x failed"));
  EXPECT_EQ(FromDetailContext(plain), "x failed");
  EXPECT_EQ(FromSuggestContext(plain), "");
  EXPECT_EQ(FromFocusContext(plain), 0);
  // The detail is taken from the wrapped error, "io", and the suggestion and focus from the
  // LogError around it. What the base token already held, here the table, must survive.
  const core::Status le(std::make_shared<LogError>("check cable", FocusNotice, core::Error("io")));
  const core::Context rich = NewErrorContext(base, le);
  EXPECT_EQ(FromDetailContext(rich), "io");
  EXPECT_EQ(FromSuggestContext(rich), "check cable");
  EXPECT_EQ(FromFocusContext(rich), FocusNotice);
  EXPECT_EQ(FromTableContext(rich), "t");
}

TEST(LoggerTest, CombinedSetters) {
  // The parameters are all strings, so a swapped pair would still compile; distinct values make it
  // show up here.
  const auto ctx = NewPGTMContext(core::Context(), "p", "g", "t", "m");
  EXPECT_EQ(FromProjectContext(ctx), "p");
  EXPECT_EQ(FromGroupContext(ctx), "g");
  EXPECT_EQ(FromTableContext(ctx), "t");
  EXPECT_EQ(FromModuleContext(ctx), "m");
  const auto tdm = NewTDMContext(core::Context(), "t", "d", "m");
  EXPECT_EQ(FromTableDataContext(tdm), "d");
}

TEST(LoggerTest, LnFormsJoinWithSpaces) {
  auto sink = std::make_shared<MemorySink>();
  const Logger l = MakeLogger(sink, true, {}, DebugLevel);
  l.Debugln("a", 1);
  EXPECT_EQ(nlohmann::json::parse(sink->last()).at("msg"), "a 1");
  l.Errorln("x", 2.5, true);
  EXPECT_EQ(nlohmann::json::parse(sink->last()).at("msg"), "x 2.5 true");
}

TEST(LoggerTest, SetLevelReachesLoggersDerivedEarlier) {
  auto sink = std::make_shared<MemorySink>();
  const Logger root = MakeLogger(sink, true);
  const Logger derived = root.WithContext(NewModuleContext(core::Context(), "m"));
  // This call must leave nothing in the sink, so that the single record counted further down can
  // only be "shown".
  derived.Debugf("hidden");
  EXPECT_TRUE(sink->records().empty());
  root.SetLevel(DebugLevel);
  EXPECT_TRUE(derived.IsLevelEnabled(DebugLevel));
  derived.Debugf("shown");
  ASSERT_EQ(sink->records().size(), 1u);
  derived.SetLevel(InfoLevel);  // shared both ways
  EXPECT_FALSE(root.IsLevelEnabled(DebugLevel));
}

TEST(LoggerTest, DefaultLoggerSwapAndPackageLevel) {
  auto sink = std::make_shared<MemorySink>();
  // From here on the default logger carries an identity, and the getters fall back to it for an
  // empty token, as the "proj" and "svc" checks below show.
  SetDefault(MakeLogger(sink, true, {"svc", "proj"}));
  Infof("pkg {}", 1);
  EXPECT_EQ(AttrsOf(sink->last()), "{}");  // no identity on package-level format writes
  InfoContext(NewTableContext(core::Context(), "t"), "ctx");
  EXPECT_EQ(AttrsOf(sink->last()), R"({"logType":"__syslog__","service":"svc","projectId":"proj","table":"t"})");
  EXPECT_EQ(FromProjectContext(core::Context()), "proj");
  EXPECT_EQ(FromServiceContext(core::Context()), "svc");
  SetLevel(DebugLevel);
  EXPECT_TRUE(IsLevelEnabled(DebugLevel));
  SetLevel(InfoLevel);
}

// InitLogger picks the output and the record form from exact words only.
TEST(LoggerTest, InitLoggerOutputAndFormatChoices) {
  const struct {
    const char* output;
    const char* format;
    bool to_file;
    bool json;
  } cases[] = {
      {"file", "json", true, true},
      {"file", "JSON", true, false},  // any other word: text records
      {"file", "text", true, false},
      {"FILE", "json", false, true},  // not exactly "file": standard output
  };
  for (const auto& c : cases) {
    testsupport::TempDir dir;
    Config cfg;
    cfg.Output = c.output;
    cfg.Format = c.format;
    cfg.OutputFile = dir.path() + "/driver.log";
    cfg.Syslog = {"p1-s1-d1", "p1"};
    InitLogger(cfg);
    Default().Infof("hello");
    // The record has to be flushed before the file is read, or the line might not be there yet.
    Flush();
    std::ifstream in(cfg.OutputFile);
    std::string line;
    std::getline(in, line);
    if (!c.to_file) {
      // With standard output chosen, the log file must not even be created.
      EXPECT_FALSE(std::filesystem::exists(cfg.OutputFile)) << c.output;
      continue;
    }
    ASSERT_FALSE(line.empty()) << c.output << "/" << c.format;
    // A JSON record opens with a brace and a text record with "time=", so the first character
    // tells the forms apart.
    EXPECT_EQ(line[0] == '{', c.json) << line;
    EXPECT_EQ(Default().syslog().ServiceName, "p1-s1-d1");
  }
  // Takes the default logger off standard output, the choice of the last case.
  SetDefault(testing::MakeLogger(std::make_shared<MemorySink>(), true));
}

}  // namespace
}  // namespace logger
