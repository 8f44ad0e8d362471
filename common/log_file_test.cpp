/*
 * Attaches a rolling log file in a folder that does not exist yet. It checks that each written
 * line lands in the file once, ends with a newline, and reaches the alongside sink as the same
 * text.
 */
#include "common/log_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace common {
namespace {

namespace fs = std::filesystem;

class LogFileTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_ =
        fs::path(testing::TempDir()) /
        ("log-file-" + std::string(testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  // The "sub" folder is missing, so opening the file must create it.
  RollingFileOptions options() const { return {.path = dir_ / "sub" / "drain.log", .maxSize = 1}; }
  std::string text() const {
    std::ifstream in(dir_ / "sub" / "drain.log", std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  fs::path dir_;
};

TEST_F(LogFileTest, AttachedLogWritesEveryLineToTheFileAndAlongside) {
  LineLog log;
  std::string alongside;
  attachLogFile(log, options(), {.alongside = {[&](std::string_view l) { alongside += l; }}});
  log.write("one");
  log.write("two\n");
  const std::string written = text();
  // "one" without a newline and "two\n" each become exactly one line, so the file holds two
  // newlines.
  EXPECT_EQ(std::count(written.begin(), written.end(), '\n'), 2) << written;
  EXPECT_NE(written.find(" one\n"), std::string::npos) << written;
  EXPECT_TRUE(written.ends_with(" two\n")) << written;
  // The alongside sink received the same bytes the file holds.
  EXPECT_EQ(alongside, text());
}

}  // namespace
}  // namespace common
