/*
 * Drives RotatingFile against a temporary directory and checks which files exist afterwards and
 * what they hold. Backup names and ages follow a manual clock, so the expected names are exact.
 * Tests call WaitIdle after a rotation, before they look at the backups, so that work still under
 * way is finished.
 */
#include "logger/rotating_file.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "core/clock.h"
#include "support/process.h"
#include "support/status_matchers.h"

namespace logger {
namespace {

namespace fs = std::filesystem;
using std::chrono::system_clock;
using testsupport::IsOk;
using testsupport::StatusIs;

std::string Slurp(const std::string& path) {
  // A file that cannot be opened gives an empty string, not a failure.
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string Gunzip(const std::string& path) {
  gzFile f = gzopen(path.c_str(), "rb");
  if (f == nullptr) return "<cannot open>";
  std::string out;
  char buf[4096];
  // gzread returns 0 at the end and a negative number on an error; either ends the loop, and what
  // was read so far is returned.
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

// Every test starts at 2026-12-15T01:02:03.004Z.
const system_clock::time_point kStart = system_clock::from_time_t(1797296523) + std::chrono::milliseconds(4);

// A file `d.log` in a fresh directory, its time on a clock the test moves.
class RotatingFileTest : public ::testing::Test {
 protected:
  RotatingFileTest() { clock_.SetWall(kStart); }

  // Uncompressed files of up to `max_bytes`, named and aged on the test's clock.
  RotatingFileOptions Options(int64_t max_bytes) {
    RotatingFileOptions o;
    o.path = path_;
    o.max_bytes = max_bytes;
    o.compress = false;
    // The callback points into the fixture, so a RotatingFile must not outlive it; the tests keep
    // theirs local to the test body.
    o.now = [this] { return clock_.WallNow(); };
    return o;
  }
  std::string In(const std::string& name) const { return dir_.path() + "/" + name; }

  testsupport::TempDir dir_;
  core::ManualClock clock_;
  // Initialised through In(), which reads dir_, so it must stay declared after dir_.
  const std::string path_ = In("d.log");
};

TEST_F(RotatingFileTest, BackupNameIsBaseDashUtcStampExtension) {
  EXPECT_EQ(RotatingFile::BackupName("/var/log/driver.log", kStart), "/var/log/driver-2026-12-15T01-02-03.004.log");
  EXPECT_EQ(RotatingFile::BackupName("logs/noext", kStart), "logs/noext-2026-12-15T01-02-03.004");
}

TEST_F(RotatingFileTest, RotatesBeforeAWriteThatWouldExceedTheLimit) {
  RotatingFile f(Options(10));
  ASSERT_THAT(f.Write("12345"), IsOk());
  ASSERT_THAT(f.Write("67890"), IsOk());  // exactly at the limit: no rotation
  EXPECT_EQ(Slurp(path_), "1234567890");
  ASSERT_THAT(f.Write("abc"), IsOk());
  f.WaitIdle();
  EXPECT_EQ(Slurp(path_), "abc");
  EXPECT_EQ(Slurp(In("d-2026-12-15T01-02-03.004.log")), "1234567890");

  // A record larger than the limit is refused and lost.
  EXPECT_THAT(f.Write("0123456789X"), StatusIs("write length 11 exceeds maximum file size 10"));
  EXPECT_EQ(Slurp(path_), "abc");
}

TEST_F(RotatingFileTest, BatchedRecordsRotateAtTheSameBoundaries) {
  RotatingFile f(Options(10));
  // The first two records make 8 bytes. The third has 20, more than any file may hold, and is
  // dropped without causing a rotation. "cccc" would make 12, so the file rotates first, and "dd"
  // then brings the new one to 6.
  f.WriteRecords({"aaaa", "bbbb", "this one is too long", "cccc", "dd"});
  f.WaitIdle();
  EXPECT_EQ(Slurp(In("d-2026-12-15T01-02-03.004.log")), "aaaabbbb");
  EXPECT_EQ(Slurp(path_), "ccccdd");
}

TEST_F(RotatingFileTest, ExistingFileIsAppendedOrRotatedOnOpen) {
  dir_.Write("d.log", "old\n");
  const RotatingFileOptions o = Options(8);
  {
    RotatingFile f(o);
    // The 4 bytes already in the file count: 4 + 3 = 7 stays within 8, so the record is appended.
    ASSERT_THAT(f.Write("ab\n"), IsOk());
    EXPECT_EQ(Slurp(path_), "old\nab\n");
  }
  {
    RotatingFile f(o);
    ASSERT_THAT(f.Write("cd\n"), IsOk());  // 7 + 3 > 8: rotated first
    f.WaitIdle();
    EXPECT_EQ(Slurp(path_), "cd\n");
    EXPECT_EQ(Names(dir_.path()).size(), 2u);
  }
}

TEST_F(RotatingFileTest, KeepsNewestBackupsCompressed) {
  RotatingFileOptions o = Options(4);
  o.max_backups = 2;
  o.compress = true;
  RotatingFile f(o);
  // Two records of 3 bytes exceed the limit of 4, so each write after the first sets the previous
  // record aside. The clock moves on a second after every write, which stamps r1 with 01-02-04, r2
  // with 01-02-05 and r3 with 01-02-06; with two backups allowed, r1 goes.
  for (const char* rec : {"r1\n", "r2\n", "r3\n", "r4\n"}) {
    ASSERT_THAT(f.Write(rec), IsOk());
    f.WaitIdle();
    clock_.Advance(std::chrono::seconds(1));
  }
  // Backups of r1, r2, r3 were made at 03, 04 and 05 s; the two newest stay, gzipped.
  EXPECT_EQ(Names(dir_.path()),
            (std::set<std::string>{"d.log", "d-2026-12-15T01-02-05.004.log.gz", "d-2026-12-15T01-02-06.004.log.gz"}));
  EXPECT_EQ(Gunzip(In("d-2026-12-15T01-02-06.004.log.gz")), "r3\n");
  EXPECT_EQ(Gunzip(In("d-2026-12-15T01-02-05.004.log.gz")), "r2\n");
  EXPECT_EQ(Slurp(path_), "r4\n");
}

TEST_F(RotatingFileTest, DeletesBackupsOlderThanMaxAge) {
  dir_.Write("d-2026-12-01T00-00-00.000.log", "ancient");  // 14 days old
  dir_.Write("d-2026-12-14T12-00-00.000.log", "recent");   // 13 hours old
  dir_.Write("other-2026-12-01T00-00-00.000.log", "not ours");
  RotatingFileOptions o = Options(100);
  // The cut-off falls on 8 December. Age has to come from the stamp in the name, as all these
  // files were only just created on disk.
  o.max_age_days = 7;
  RotatingFile f(o);
  // There is no d.log yet, so this rotation adds no backup of its own: it leaves a new d.log and
  // sets off the clean-up.
  ASSERT_THAT(f.Rotate(), IsOk());
  f.WaitIdle();
  EXPECT_EQ(Names(dir_.path()),
            (std::set<std::string>{"d.log", "d-2026-12-14T12-00-00.000.log", "other-2026-12-01T00-00-00.000.log"}));
}

}  // namespace
}  // namespace logger
