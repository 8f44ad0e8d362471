/*
 * Tests that readFileText returns a file's bytes exactly and that each failure carries the right
 * kind and message. Each case writes into a fresh folder of its own under the test temp directory,
 * and that folder is removed afterwards.
 */
#include "common/file_text.h"

#include <gtest/gtest.h>

#include <fstream>

namespace common {
namespace {

namespace fs = std::filesystem;

// ctest runs test cases in parallel processes: each case gets a folder of its own.
class ReadFileText : public testing::Test {
 protected:
  void SetUp() override {
    dir_ =
        fs::path(testing::TempDir()) /
        ("file-text-" + std::string(testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  // Binary mode keeps "\r\n" unchanged on Windows, so the comparison is byte for byte.
  fs::path write(const char* name, const std::string& text) {
    std::ofstream(dir_ / name, std::ios::binary) << text;
    return dir_ / name;
  }
  fs::path dir_;
};

TEST_F(ReadFileText, ReadsTheWholeFileByteForByte) {
  // 200 KiB plus 7 bytes spans four 64 KiB reads, the last of them 8199 bytes; the NUL and the
  // newline show that nothing stops the read early.
  std::string big(200 * 1024 + 7, 'x');  // several reads
  big[5] = '\0';
  big[100 * 1024] = '\n';
  // Built with an explicit length so that the embedded NUL is kept: a, CR, LF, b, NUL, c.
  const std::string cases[] = {"", "one line\n", "no newline at the end",
                               std::string("a\r\nb\0c", 6), big};
  for (const std::string& text : cases) {
    SCOPED_TRACE(text.size());
    auto read = readFileText(write("f", text));
    ASSERT_TRUE(read.has_value()) << read.error().message;
    EXPECT_EQ(*read, text);
  }
}

TEST_F(ReadFileText, FailuresSayWhatFailedWithKind) {
  struct Case {
    fs::path path;
    FileTextError kind;
    std::string message;
  };
  // A path under a plain file fails at open, while the folder itself opens and fails at the first
  // read with the Directory kind.
  const Case cases[] = {
      {dir_ / "missing", FileTextError::Open,
       "open " + (dir_ / "missing").string() + ": No such file or directory"},
      {write("plain", "x") / "under", FileTextError::Open,
       "open " + (dir_ / "plain" / "under").string() + ": Not a directory"},
      {dir_, FileTextError::Directory, "read " + dir_.string() + ": Is a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path.string());
    auto read = readFileText(c.path);
    ASSERT_FALSE(read.has_value());
    EXPECT_TRUE(read.error().is(c.kind));
    EXPECT_EQ(read.error().message, c.message);
  }
}

}  // namespace
}  // namespace common
