#include "common/log_health.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>

#include "common/log_file.h"

namespace common {
namespace {

namespace fs = std::filesystem;

// A file stands where the log's folder should be, then is taken away.
TEST(LogHealth, AFailedWriteIsToldOnceAndItsEndToo) {
  const fs::path dir = fs::path(testing::TempDir()) / ("log-health-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  int changes = 0;
  watchLogTrouble([&] { ++changes; });
  // A file standing where the log's folder should be: no log file can be made under it.
  const fs::path blocker = dir / "blocked";
  {
    std::FILE* f = std::fopen(blocker.c_str(), "w");
    std::fclose(f);
  }
  LogFile log(RollingFileOptions{.path = blocker / "x.log"});
  testing::internal::CaptureStderr();
  log.add("one\n");
  log.add("two\n");
  std::string said = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(logTrouble());
  EXPECT_NE(logTrouble()->find("log " + (blocker / "x.log").string() + " cannot be written: "),
            std::string::npos)
      << *logTrouble();
  EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
  EXPECT_NE(said.find("its lines are lost until it can"), std::string::npos) << said;
  EXPECT_EQ(changes, 1);

  fs::remove(blocker);
  testing::internal::CaptureStderr();
  log.add("three\n");
  log.add("four\n");
  said = testing::internal::GetCapturedStderr();
  EXPECT_FALSE(logTrouble());
  EXPECT_EQ(said, "log " + (blocker / "x.log").string() + " is written again\n");
  EXPECT_EQ(changes, 2);
  watchLogTrouble({});
  fs::remove_all(dir);
}

}  // namespace
}  // namespace common
