#include "logger/rotating_file.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "support/process.h"

namespace logger {
namespace {

namespace fs = std::filesystem;
using std::chrono::system_clock;

std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string Gunzip(const std::string& path) {
  gzFile f = gzopen(path.c_str(), "rb");
  if (f == nullptr) return "<cannot open>";
  std::string out;
  char buf[4096];
  int n;
  while ((n = gzread(f, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  gzclose(f);
  return out;
}

std::set<std::string> Names(const std::string& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

// A settable clock starting at 2026-12-15T01:02:03.004Z.
struct FakeClock {
  system_clock::time_point t = system_clock::from_time_t(1797296523) + std::chrono::milliseconds(4);
  std::function<system_clock::time_point()> fn() {
    return [this] { return t; };
  }
};

TEST(RotatingFileTest, BackupNameIsBaseDashUtcStampExtension) {
  FakeClock clock;
  EXPECT_EQ(RotatingFile::BackupName("/var/log/driver.log", clock.t), "/var/log/driver-2026-12-15T01-02-03.004.log");
  EXPECT_EQ(RotatingFile::BackupName("logs/noext", clock.t), "logs/noext-2026-12-15T01-02-03.004");
}

TEST(RotatingFileTest, RotatesBeforeAWriteThatWouldExceedTheLimit) {
  testsupport::TempDir dir;
  FakeClock clock;
  const std::string path = dir.path() + "/d.log";
  RotatingFileOptions o;
  o.path = path;
  o.max_bytes = 10;
  o.compress = false;
  o.now = clock.fn();
  RotatingFile f(o);
  ASSERT_TRUE(f.Write("12345").ok());
  ASSERT_TRUE(f.Write("67890").ok());  // exactly at the limit: no rotation
  EXPECT_EQ(Slurp(path), "1234567890");
  ASSERT_TRUE(f.Write("abc").ok());
  f.WaitIdle();
  EXPECT_EQ(Slurp(path), "abc");
  EXPECT_EQ(Slurp(dir.path() + "/d-2026-12-15T01-02-03.004.log"), "1234567890");

  // A record larger than the limit is refused and lost.
  EXPECT_EQ(f.Write("0123456789X").message(), "write length 11 exceeds maximum file size 10");
  EXPECT_EQ(Slurp(path), "abc");
}

TEST(RotatingFileTest, BatchedRecordsRotateAtTheSameBoundaries) {
  testsupport::TempDir dir;
  FakeClock clock;
  const std::string path = dir.path() + "/d.log";
  RotatingFileOptions o;
  o.path = path;
  o.max_bytes = 10;
  o.compress = false;
  o.now = clock.fn();
  RotatingFile f(o);
  f.WriteRecords({"aaaa", "bbbb", "this one is too long", "cccc", "dd"});
  f.WaitIdle();
  EXPECT_EQ(Slurp(dir.path() + "/d-2026-12-15T01-02-03.004.log"), "aaaabbbb");
  EXPECT_EQ(Slurp(path), "ccccdd");
}

TEST(RotatingFileTest, ExistingFileIsAppendedOrRotatedOnOpen) {
  testsupport::TempDir dir;
  FakeClock clock;
  const std::string path = dir.Write("d.log", "old\n");
  RotatingFileOptions o;
  o.path = path;
  o.max_bytes = 8;
  o.compress = false;
  o.now = clock.fn();
  {
    RotatingFile f(o);
    ASSERT_TRUE(f.Write("ab\n").ok());
    EXPECT_EQ(Slurp(path), "old\nab\n");
  }
  {
    RotatingFile f(o);
    ASSERT_TRUE(f.Write("cd\n").ok());  // 7 + 3 > 8: rotated first
    f.WaitIdle();
    EXPECT_EQ(Slurp(path), "cd\n");
    EXPECT_EQ(Names(dir.path()).size(), 2u);
  }
}

TEST(RotatingFileTest, KeepsNewestBackupsCompressed) {
  testsupport::TempDir dir;
  FakeClock clock;
  const std::string path = dir.path() + "/d.log";
  RotatingFileOptions o;
  o.path = path;
  o.max_bytes = 4;
  o.max_backups = 2;
  o.now = clock.fn();
  RotatingFile f(o);
  for (const char* rec : {"r1\n", "r2\n", "r3\n", "r4\n"}) {
    ASSERT_TRUE(f.Write(rec).ok());
    f.WaitIdle();
    clock.t += std::chrono::seconds(1);
  }
  // Backups of r1, r2, r3 were made at 03, 04 and 05 s; the two newest stay, gzipped.
  EXPECT_EQ(Names(dir.path()),
            (std::set<std::string>{"d.log", "d-2026-12-15T01-02-05.004.log.gz", "d-2026-12-15T01-02-06.004.log.gz"}));
  EXPECT_EQ(Gunzip(dir.path() + "/d-2026-12-15T01-02-06.004.log.gz"), "r3\n");
  EXPECT_EQ(Gunzip(dir.path() + "/d-2026-12-15T01-02-05.004.log.gz"), "r2\n");
  EXPECT_EQ(Slurp(path), "r4\n");
}

TEST(RotatingFileTest, DeletesBackupsOlderThanMaxAge) {
  testsupport::TempDir dir;
  FakeClock clock;
  dir.Write("d-2026-12-01T00-00-00.000.log", "ancient");  // 14 days old
  dir.Write("d-2026-12-14T12-00-00.000.log", "recent");   // 13 hours old
  dir.Write("other-2026-12-01T00-00-00.000.log", "not ours");
  RotatingFileOptions o;
  o.path = dir.path() + "/d.log";
  o.max_bytes = 100;
  o.max_age_days = 7;
  o.compress = false;
  o.now = clock.fn();
  RotatingFile f(o);
  ASSERT_TRUE(f.Rotate().ok());
  f.WaitIdle();
  EXPECT_EQ(Names(dir.path()),
            (std::set<std::string>{"d.log", "d-2026-12-14T12-00-00.000.log", "other-2026-12-01T00-00-00.000.log"}));
}

}  // namespace
}  // namespace logger
