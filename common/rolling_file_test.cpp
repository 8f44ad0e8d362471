/*
 * Tests backup naming and parsing, file creation, recovery after the file or folder is taken away,
 * deferred rotation, the size-limit rules, keeping the owner, and background clean-up. Most tests
 * use RollingFileTest, which works in a fresh temporary directory. It gives RollingFile a 10-byte
 * limit and a clock that reads now_, so a test moves time by assigning now_. Clean-up results are
 * checked after waitForCleanup and after the RollingFile is destroyed, which joins its worker.
 */
#include "common/rolling_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <fstream>
#include <sstream>
#include <thread>

namespace common {
namespace {

namespace fs = std::filesystem;
using std::chrono::system_clock;
using namespace std::chrono_literals;

// Reads the whole file in binary mode so that line feeds compare exactly.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void spit(const fs::path& p, std::string_view s) {
  std::ofstream out(p, std::ios::binary);
  out << s;
}

// Decompresses a whole gzip file to compare its content with what was written.
std::string gunzip(const fs::path& p) {
  gzFile gz = gzopen(p.c_str(), "rb");
  std::string out;
  char buf[4096];
  int n;
  while ((n = gzread(gz, buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
  gzclose(gz);
  return out;
}

// Returns the permission bits including setuid, setgid and sticky, for comparing with octal modes
// such as 0600.
unsigned modeOf(const fs::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

// Sorted names, so listings compare as vectors whatever order the directory gives.
std::vector<std::string> listDir(const fs::path& dir) {
  std::vector<std::string> names;
  for (auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

class RollingFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces XXXXXX with a unique suffix, so each test gets its own directory, which
    // TearDown removes with everything in it.
    char tmpl[] = "/tmp/rolling-test-XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A limit of 10 bytes and a clock the test moves.
  RollingFileOptions options() {
    // maxSize 1 times unitBytes 10 gives a 10-byte limit. The file sits in a logs folder that does
    // not exist yet.
    RollingFileOptions o;
    o.path = dir_ / "logs" / "data-transfer.log";
    o.maxSize = 1;
    o.unitBytes = 10;
    o.now = [this] { return now_; };
    return o;
  }

  fs::path dir_;
  // 2026-02-05T07:37:22.123Z
  system_clock::time_point now_ = system_clock::from_time_t(1770277042) + 123ms;
};

TEST(BackupName, CarriesUtcTimeWithMilliseconds) {
  // The same moment as now_, so the expected names match those the clock-driven tests produce.
  auto t = system_clock::from_time_t(1770277042) + 123ms;
  EXPECT_EQ(backupName("/var/log/x/data-transfer.log", t),
            fs::path("/var/log/x/data-transfer-2026-02-05T07-37-22.123.log"));
  EXPECT_EQ(backupTime("/d/data-transfer.log", "data-transfer-2026-02-05T07-37-22.123.log"), t);
  EXPECT_EQ(backupTime("/d/data-transfer.log", "data-transfer-2026-02-05T07-37-22.123.log.gz"), t);
  // Rejected in turn: the active name itself, a stamp without milliseconds, another stem, month
  // 13, and a different extension.
  for (const char* other :
       {"data-transfer.log", "data-transfer-2026-02-05T07-37-22.log",
        "other-2026-02-05T07-37-22.123.log", "data-transfer-2026-13-05T07-37-22.123.log",
        "data-transfer-2026-02-05T07-37-22.123.txt"}) {
    SCOPED_TRACE(other);
    EXPECT_FALSE(backupTime("/d/data-transfer.log", other).has_value());
  }
}

TEST_F(RollingFileTest, CreatesFileAndDirectoriesWithConfiguredModes) {
  auto o = options();
  o.fileMode = static_cast<fs::perms>(0600);
  o.dirMode = static_cast<fs::perms>(0744);
  // Neither the file nor the logs folder exists yet, so the first write goes through openNew,
  // which makes the folder with dirMode and the file with fileMode.
  RollingFile f(o);
  ASSERT_TRUE(f.write("hello\n"));
  EXPECT_EQ(slurp(o.path), "hello\n");
  EXPECT_EQ(modeOf(o.path), 0600u);
  EXPECT_EQ(modeOf(o.path.parent_path()), 0744u);
}

// An operator (or a clean-up job) deletes the log's folder, or moves the file away: the next
// line makes them again instead of going on into a file nobody can see.
TEST_F(RollingFileTest, AFileOrFolderTakenAwayIsMadeAgain) {
  auto o = options();
  o.unitBytes = 1000;
  // A 1000-byte limit keeps rotation out of the way. A check interval of 0 makes every write check
  // that the file is still at path.
  o.placeCheckEvery = 0ms;
  RollingFile f(o);
  ASSERT_TRUE(f.write("one\n"));
  fs::remove_all(o.path.parent_path());
  // The stat of the vanished path fails, the old descriptor is closed, and the folder and file are
  // made afresh.
  ASSERT_TRUE(f.write("two\n"));
  EXPECT_EQ(slurp(o.path), "two\n");
  fs::rename(o.path, dir_ / "moved.log");
  ASSERT_TRUE(f.write("three\n"));
  EXPECT_EQ(slurp(o.path), "three\n");
  // The moved file holds only what was written before the move, because the third line went to the
  // new file.
  EXPECT_EQ(slurp(dir_ / "moved.log"), "two\n");
}

// On Windows a log viewer that holds the file open without delete sharing makes the rename
// of a rotation fail: no line may be lost for it. Lines go on past the limit, one notice
// tells it, and the rotation happens once the rename works again.
TEST_F(RollingFileTest, ARotationThatCannotRenameIsPutOffAndNoLineIsLost) {
  auto o = options();
  bool held = true;
  o.rename = [&](const fs::path& from, const fs::path& to, std::error_code& ec) {
    if (held)
      ec = std::make_error_code(std::errc::permission_denied);
    else
      fs::rename(from, to, ec);
  };
  RollingFile f(o);
  // Nine bytes each against a 10-byte limit. The second write (18 > 10) tries to rotate, the
  // rename fails and the write appends. The third comes within a second of that try and appends
  // without retrying.
  ASSERT_TRUE(f.write("12345678\n"));
  ASSERT_TRUE(f.write("abcdefgh\n"));
  ASSERT_TRUE(f.write("ABCDEFGH\n"));
  EXPECT_EQ(slurp(o.path), "12345678\nabcdefgh\nABCDEFGH\n");
  auto notice = f.takeNotice();
  ASSERT_TRUE(notice);
  EXPECT_EQ(*notice, "log rotation of " + o.path.string() +
                         " deferred (can't rename log file: Permission denied); writing on "
                         "past its size limit until it can be renamed");
  // A notice is handed out once, and there is only one per episode.
  EXPECT_FALSE(f.takeNotice());
  held = false;
  std::this_thread::sleep_for(1100ms);  // the rename is tried again at most once a second
  // More than a second has passed since the last try, so this write rotates. The backup takes the
  // unmoving clock's time and holds all three lines.
  ASSERT_TRUE(f.write("last\n"));
  EXPECT_EQ(slurp(o.path), "last\n");
  EXPECT_EQ(slurp(dir_ / "logs" / "data-transfer-2026-02-05T07-37-22.123.log"),
            "12345678\nabcdefgh\nABCDEFGH\n");
  // The successful rotation ends the episode without leaving a new notice.
  EXPECT_FALSE(f.takeNotice());
}

TEST_F(RollingFileTest, RotatesBeforeAWriteThatWouldPassTheLimit) {
  auto o = options();
  RollingFile f(o);
  ASSERT_TRUE(f.write("12345"));
  ASSERT_TRUE(f.write("67890"));  // exactly at the limit: no rotation yet
  EXPECT_EQ(listDir(o.path.parent_path()), std::vector<std::string>{"data-transfer.log"});
  // 5 + 5 + 3 = 13 > 10, so the full file is renamed first and "abc" starts the new one.
  ASSERT_TRUE(f.write("abc"));
  EXPECT_EQ(
      listDir(o.path.parent_path()),
      (std::vector<std::string>{"data-transfer-2026-02-05T07-37-22.123.log", "data-transfer.log"}));
  EXPECT_EQ(slurp(o.path.parent_path() / "data-transfer-2026-02-05T07-37-22.123.log"),
            "1234567890");
  EXPECT_EQ(slurp(o.path), "abc");
}

TEST_F(RollingFileTest, FirstOpenRotatesWhenExistingSizePlusWriteReachesLimit) {
  struct Case {
    std::string existing;
    std::string first;
    bool rotates;
  };
  // At first open the rule is size + write >= limit. 4 + 6 = 10 rotates, 3 + 6 = 9 appends, and an
  // empty file with a 10-byte write still rotates, leaving an empty backup.
  const Case cases[] = {
      {"1234", "567890", true}, {"123", "456789", false}, {"", "1234567890", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.existing + "+" + c.first);
    auto o = options();
    // Each case starts from a clean folder holding only the existing file.
    fs::remove_all(o.path.parent_path());
    fs::create_directories(o.path.parent_path());
    spit(o.path, c.existing);
    RollingFile f(o);
    ASSERT_TRUE(f.write(c.first));
    EXPECT_EQ(slurp(o.path), c.rotates ? c.first : c.existing + c.first);
    EXPECT_EQ(listDir(o.path.parent_path()).size(), c.rotates ? 2u : 1u);
  }
}

TEST_F(RollingFileTest, RefusesAWriteLongerThanTheLimit) {
  auto o = options();
  RollingFile f(o);
  ASSERT_TRUE(f.write("ok"));
  // 11 bytes against a limit of 10 is refused whole, and the file keeps its earlier content.
  auto r = f.write("12345678901");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "write length 11 exceeds maximum file size 10");
  EXPECT_EQ(slurp(o.path), "ok");
}

TEST_F(RollingFileTest, NewActiveFileKeepsModeOwnerAndGroup) {
  // Giving a file to another user needs root, so the test is skipped otherwise.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to change owners";
  auto o = options();
  fs::create_directories(o.path.parent_path());
  spit(o.path, "old");
  ::chmod(o.path.c_str(), 0640);
  // The ids need not belong to existing users; only the numbers are compared.
  ASSERT_EQ(::chown(o.path.c_str(), 4321, 8765), 0);
  RollingFile f(o);
  ASSERT_TRUE(f.write("1234567"));  // 3 + 7 reaches the limit on first open
  struct stat st {};
  ASSERT_EQ(::stat(o.path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(st.st_uid, 4321u);
  EXPECT_EQ(st.st_gid, 8765u);
}

TEST_F(RollingFileTest, CleanupKeepsNewestBackupsByCount) {
  auto o = options();
  // A count limit of 2 over three distinct backups. "...02-03" (plain and .gz, counted once) and
  // "...02-02.log.gz" stay, "...02-01.log" is deleted, and unrelated.txt is not a backup and is
  // kept.
  o.maxBackups = 2;
  auto logs = o.path.parent_path();
  fs::create_directories(logs);
  spit(logs / "data-transfer-2026-02-01T00-00-00.000.log", "a");
  spit(logs / "data-transfer-2026-02-02T00-00-00.000.log.gz", "b");
  spit(logs / "data-transfer-2026-02-03T00-00-00.000.log", "c");
  spit(logs / "data-transfer-2026-02-03T00-00-00.000.log.gz", "c");  // same backup twice
  spit(logs / "unrelated.txt", "u");
  {
    RollingFile f(o);
    // The first open requests clean-up. With compression off, the plain "...02-03" backup stays
    // uncompressed.
    ASSERT_TRUE(f.write("x"));
    f.waitForCleanup();
  }
  EXPECT_EQ(listDir(logs), (std::vector<std::string>{"data-transfer-2026-02-02T00-00-00.000.log.gz",
                                                     "data-transfer-2026-02-03T00-00-00.000.log",
                                                     "data-transfer-2026-02-03T00-00-00.000.log.gz",
                                                     "data-transfer.log", "unrelated.txt"}));
}

TEST_F(RollingFileTest, CleanupDeletesBackupsOlderThanMaxAge) {
  auto o = options();
  o.maxAgeDays = 2;
  auto logs = o.path.parent_path();
  fs::create_directories(logs);
  // now is 2026-02-05T07:37:22.123; the cut-off is two days of 24 hours earlier.
  spit(logs / "data-transfer-2026-02-03T07-37-22.122.log", "old");
  // The backups lie 1 ms on either side of the cutoff, checking that only strictly older ones go.
  spit(logs / "data-transfer-2026-02-03T07-37-22.124.log", "young");
  {
    // Leaving the block destroys f and joins the worker before the listing is taken.
    RollingFile f(o);
    ASSERT_TRUE(f.write("x"));
    f.waitForCleanup();
  }
  EXPECT_EQ(listDir(logs), (std::vector<std::string>{"data-transfer-2026-02-03T07-37-22.124.log",
                                                     "data-transfer.log"}));
}

TEST_F(RollingFileTest, CompressionAfterRotationKeepsContentAndMode) {
  auto o = options();
  o.compress = true;
  o.fileMode = static_cast<fs::perms>(0600);
  auto logs = o.path.parent_path();
  {
    RollingFile f(o);
    // Exactly ten bytes reaches the limit without rotating.
    ASSERT_TRUE(f.write("first-half"));
    // Moving the clock 5 s makes the backup name 07-37-27.123 rather than the start time.
    now_ += 5s;
    // Six more bytes pass the limit. The first file is renamed, then the worker gzips it and
    // removes the plain copy.
    ASSERT_TRUE(f.write("second"));
    f.waitForCleanup();
  }
  auto gz = logs / "data-transfer-2026-02-05T07-37-27.123.log.gz";
  EXPECT_EQ(listDir(logs), (std::vector<std::string>{gz.filename().string(), "data-transfer.log"}));
  EXPECT_EQ(gunzip(gz), "first-half");
  // The backup kept the active file's 0600, and compression carried it to the .gz.
  EXPECT_EQ(modeOf(gz), 0600u);
  EXPECT_EQ(slurp(o.path), "second");
}

}  // namespace
}  // namespace common
