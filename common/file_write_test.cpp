/*
 * Tests writeNewFile and renameFile against the real file system. Each case writes into a fresh
 * folder of its own and reads the result back whole. It then checks the content, the permission
 * bits and the exact text of each failure, and removes the folder at the end.
 */
#include "common/file_write.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

namespace common {
namespace {

namespace fs = std::filesystem;

// ctest runs test cases in parallel processes: each case gets a folder of its own.
fs::path caseDir() {
  // The folder name carries the test case's name, so processes running different cases at once
  // never share a folder.
  fs::path dir =
      fs::path(testing::TempDir()) /
      (std::string("file-write-") + testing::UnitTest::GetInstance()->current_test_info()->name());
  // Clearing first removes anything an earlier run of the same case left behind, so stale files
  // cannot make a case pass.
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(WriteNewFile, WritesThePiecesInOrderWithMode644LessTheUmask) {
  const fs::path dir = caseDir();
  const fs::path file = dir / "m.json";
  ASSERT_TRUE(writeNewFile(file, {"[stamp] ", "", "body\n"}).has_value());
  EXPECT_EQ(slurp(file), "[stamp] body\n");
  // The umask can only be read by setting it, so it is set to 0 and put back at once. With a umask
  // of 022, 0644 stays 0644; with 077 it becomes 0600.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms(0644 & ~mask));
  fs::remove_all(dir);
}

TEST(WriteNewFile, TruncatesAnExistingFile) {
  const fs::path dir = caseDir();
  const fs::path file = dir / "m.json";
  std::ofstream(file) << "an older and longer content";
  ASSERT_TRUE(writeNewFile(file, {"new"}).has_value());
  EXPECT_EQ(slurp(file), "new");
  // An empty list of pieces still truncates: the file stays and holds zero bytes.
  ASSERT_TRUE(writeNewFile(file, {}).has_value());
  EXPECT_EQ(slurp(file), "");
  fs::remove_all(dir);
}

// More pieces than one system call takes, some empty, one large.
TEST(WriteNewFile, ManyAndLargePiecesArriveWhole) {
  const fs::path dir = caseDir();
  // 3u << 20 is 3 MiB, large enough that one write cannot be assumed to take it all.
  const std::string large(3u << 20, 'x');
  const std::string_view digits = "0123456789";
  std::string want;
  // Builds "0123456789" to match the sixteen pieces below, whose empty pieces add nothing.
  for (int i = 0; i < 10; ++i) want += digits.substr(static_cast<std::size_t>(i), 1);
  want += large;
  want += "end";
  ASSERT_TRUE(writeNewFile(dir / "f", {"0", "1", "", "2", "3", "4", "", "5", "6", "7", "8", "", "9",
                                       "", large, "end"})
                  .has_value());
  // EXPECT_TRUE with == keeps a failure from printing two 3 MiB strings.
  EXPECT_TRUE(slurp(dir / "f") == want);
  fs::remove_all(dir);
}

TEST(WriteNewFile, FailuresNameTheStepAndThePath) {
  const fs::path dir = caseDir();
  const fs::path missing = dir / "no-such-folder" / "f";
  auto notOpened = writeNewFile(missing, {"x"});
  ASSERT_FALSE(notOpened.has_value());
  // Open fails because the parent folder is missing, so the message starts with the open step.
  EXPECT_EQ(notOpened.error().message, "open " + missing.string() + ": No such file or directory");

  // /dev/full opens and takes no byte.
  auto notWritten = writeNewFile("/dev/full", {"x"});
  ASSERT_FALSE(notWritten.has_value());
  // Here the open succeeds, so the failure is reported by the write step.
  EXPECT_EQ(notWritten.error().message, "write /dev/full: No space left on device");
  fs::remove_all(dir);
}

TEST(RenameFile, ReplacesTheTarget) {
  const fs::path dir = caseDir();
  ASSERT_TRUE(writeNewFile(dir / "m.tmp", {"new"}).has_value());
  ASSERT_TRUE(writeNewFile(dir / "m", {"old"}).has_value());
  ASSERT_TRUE(renameFile(dir / "m.tmp", dir / "m").has_value());
  EXPECT_EQ(slurp(dir / "m"), "new");
  // The source name is gone after the rename.
  EXPECT_FALSE(fs::exists(dir / "m.tmp"));
  fs::remove_all(dir);
}

TEST(RenameFile, FailureNamesBothPaths) {
  const fs::path dir = caseDir();
  // Neither file exists, so the rename itself fails.
  auto renamed = renameFile(dir / "gone.tmp", dir / "gone");
  ASSERT_FALSE(renamed.has_value());
  EXPECT_EQ(renamed.error().message, "rename " + (dir / "gone.tmp").string() + " to " +
                                         (dir / "gone").string() + ": No such file or directory");
  fs::remove_all(dir);
}

}  // namespace
}  // namespace common
