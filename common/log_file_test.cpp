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
    dir_ = fs::path(testing::TempDir()) /
           ("log-file-" +
            std::string(testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  RollingFileOptions options() const {
    return {.path = dir_ / "sub" / "drain.log", .maxSize = 1};
  }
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
  EXPECT_EQ(std::count(written.begin(), written.end(), '\n'), 2) << written;
  EXPECT_NE(written.find(" one\n"), std::string::npos) << written;
  EXPECT_TRUE(written.ends_with(" two\n")) << written;
  EXPECT_EQ(alongside, text());
}

TEST_F(LogFileTest, LinesWaitForFlushOnlyWhileGathering) {
  LogFile log(options());
  log.add("one\n");
  EXPECT_EQ(text(), "one\n");  // not gathering yet: written at once
  log.setGathering(true);
  log.add("two\n");
  log.add("three\n");
  EXPECT_EQ(text(), "one\n");
  log.flush();
  EXPECT_EQ(text(), "one\ntwo\nthree\n");
  log.add("four\n");
  log.setGathering(false);  // writes what has gathered
  EXPECT_EQ(text(), "one\ntwo\nthree\nfour\n");
}

TEST_F(LogFileTest, WritesOnceEnoughHasGatheredAndHugeLinesOnTheirOwn) {
  LogFile log(options());
  log.setGathering(true);
  const std::string line(1000, 'x');
  std::size_t added = 0;
  while (text().empty() && added < 100) {
    log.add(line + "\n");
    ++added;
  }
  EXPECT_EQ(added, 66u);  // 66 lines of 1,001 bytes pass 64 KiB
  EXPECT_EQ(text().size(), 66u * 1001);

  log.add("small\n");
  const std::string huge(100 * 1024, 'h');
  log.add(huge + "\n");  // goes out at once, after the small line
  EXPECT_EQ(text().substr(66u * 1001), "small\n" + huge + "\n");
}

}  // namespace
}  // namespace common
