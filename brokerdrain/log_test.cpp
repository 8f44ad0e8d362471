/*
 * Checks how GatheredLog passes lines to a RollingFile: lines are written at once when it is not
 * gathering, and held while it is gathering until flush, until gathering is turned off, or until
 * enough bytes have built up. Each test gets its own folder under the test temp directory, cleared
 * before and after. text reads the log file back whole to see what has reached it.
 */
#include "brokerdrain/log.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace brokerdrain {
namespace {

namespace fs = std::filesystem;

class Gathered : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::path(testing::TempDir()) /
           ("bd-log-" +
            std::string(testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(dir_);
    common::RollingFileOptions o;
    o.path = dir_ / "drain.log";
    o.maxSize = 1;
    file_.emplace(o);
  }
  void TearDown() override {
    // The file is closed before its folder is removed.
    file_.reset();
    fs::remove_all(dir_);
  }
  std::string text() {
    std::ifstream in(dir_ / "drain.log", std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  fs::path dir_;
  std::optional<common::RollingFile> file_;
};

TEST_F(Gathered, LinesWaitForFlushOnlyWhileGathering) {
  GatheredLog log(*file_);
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

TEST_F(Gathered, WritesOnceEnoughHasGatheredAndHugeLinesOnTheirOwn) {
  GatheredLog log(*file_);
  log.setGathering(true);
  const std::string line(1000, 'x');
  std::size_t added = 0;
  while (text().empty() && added < 100) {
    log.add(line + "\n");
    ++added;
  }
  // 65 lines make 65,065 bytes, under 65,536; the 66th brings 66,066 and the whole batch goes out.
  EXPECT_EQ(added, 66u);  // 66 lines of 1,001 bytes pass 64 KiB
  EXPECT_EQ(text().size(), 66u * 1001);

  log.add("small\n");
  const std::string huge(100 * 1024, 'h');
  log.add(huge + "\n");  // goes out at once, after the small line
  EXPECT_EQ(text().substr(66u * 1001), "small\n" + huge + "\n");
}

}  // namespace
}  // namespace brokerdrain
