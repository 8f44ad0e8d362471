#include "common/log_line.h"

#include "common/logf.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

namespace common {
namespace {

using std::chrono::system_clock;

class LogLineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
  }
  // 2026-02-05 07:37:22.900 UTC
  system_clock::time_point when = system_clock::from_time_t(1770277042) +
                                  std::chrono::milliseconds(900);
};

TEST_F(LogLineTest, PrefixIsLocalDateAndTime) {
  EXPECT_EQ(formatLine(when, "✅ done"), "2026/02/05 07:37:22 ✅ done\n");
  // A message that already ends in a line feed gets no second one.
  EXPECT_EQ(formatLine(when, "x\n"), "2026/02/05 07:37:22 x\n");
  setenv("TZ", "EST5", 1);
  tzset();
  EXPECT_EQ(linePrefix(when), "2026/02/05 02:37:22 ");
}

TEST_F(LogLineTest, SourceVariantNamesBaseNameAndLine) {
  auto here = std::source_location::current();
  std::string line = formatLine(when, "Connected", &here);
  EXPECT_EQ(line, "2026/02/05 07:37:22 log_line_test.cpp:" + std::to_string(here.line()) +
                      ": Connected\n");
}

TEST_F(LogLineTest, LogfFormatsPrintfStyleAndNamesItsCaller) {
  std::vector<std::string> lines;
  LineLog log(true, {[&](std::string_view l) { lines.emplace_back(l); }});
  log.setClock([&] { return when; });
  const int line = __LINE__ + 1;
  logf(log, "%s: %d rows, %.1f%%", "orders", 12, 99.94);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "2026/02/05 07:37:22 log_line_test.cpp:" + std::to_string(line) +
                          ": orders: 12 rows, 99.9%\n");
}

TEST(OneLine, FoldsEveryRunOfBlanksAndLineBreaks) {
  EXPECT_EQ(oneLine("connection to server failed: Connection refused\n\tIs the server "
                    "running on that host?\n"),
            "connection to server failed: Connection refused Is the server running on that host?");
  EXPECT_EQ(oneLine("  \r\n"), "");
  EXPECT_EQ(oneLine("one"), "one");
}

TEST_F(LogLineTest, LinesFromManyThreadsStayWhole) {
  std::vector<std::string> lines;
  LineLog log(true, {[&](std::string_view l) { lines.emplace_back(l); }});
  log.setClock([&] { return when; });
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) log.write(std::string(50, static_cast<char>('a' + t)));
    });
  for (auto& th : threads) th.join();
  ASSERT_EQ(lines.size(), 800u);
  for (auto& l : lines) {
    auto msg = l.substr(l.rfind(' ') + 1);
    EXPECT_EQ(msg, std::string(50, msg[0]) + "\n");
  }
}

}  // namespace
}  // namespace common
