/*
 * Tests the line prefix and source location, printf-style logf, folding of multi-line text, and
 * the order in which lines reach sinks under LineHold and Unheld. Fixture tests pin TZ to UTC so
 * the fixed time point prints as a known local time, and each log gets a fixed clock and a sink
 * that records every call as one string.
 */
#include "common/log_line.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "common/logf.h"

namespace common {
namespace {

using std::chrono::system_clock;

class LogLineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The C time functions read the changed TZ only after tzset.
    setenv("TZ", "UTC", 1);
    tzset();
  }
  // 2026-02-05 07:37:22.900 UTC
  system_clock::time_point when_ =
      system_clock::from_time_t(1770277042) + std::chrono::milliseconds(900);
};

TEST_F(LogLineTest, PrefixIsLocalDateAndTime) {
  EXPECT_EQ(formatLine(when_, "✅ done"), "2026/02/05 07:37:22 ✅ done\n");
  // A message that already ends in a line feed gets no second one.
  EXPECT_EQ(formatLine(when_, "x\n"), "2026/02/05 07:37:22 x\n");
  // EST5 is five hours behind UTC with no daylight saving, so 07:37:22 becomes 02:37:22.
  setenv("TZ", "EST5", 1);
  tzset();
  EXPECT_EQ(linePrefix(when_), "2026/02/05 02:37:22 ");
}

TEST_F(LogLineTest, SourceVariantNamesBaseNameAndLine) {
  auto here = std::source_location::current();
  std::string line = formatLine(when_, "Connected", &here);
  EXPECT_EQ(line, "2026/02/05 07:37:22 log_line_test.cpp:" + std::to_string(here.line()) +
                      ": Connected\n");
}

TEST_F(LogLineTest, LogfFormatsPrintfStyleAndNamesItsCaller) {
  std::vector<std::string> lines;
  LineLog log(true, {[&](std::string_view l) { lines.emplace_back(l); }});
  log.setClock([&] { return when_; });
  // The expected line is the logf call just below, where FormatAt's default argument captures the
  // location.
  const int line = __LINE__ + 1;
  // With %.1f, 99.94 prints as 99.9, and %% gives a literal percent sign.
  logf(log, "%s: %d rows, %.1f%%", "orders", 12, 99.94);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "2026/02/05 07:37:22 log_line_test.cpp:" + std::to_string(line) +
                          ": orders: 12 rows, 99.9%\n");
}

TEST_F(LogLineTest, HeldLinesGoOutTogetherAndInOrder) {
  std::vector<std::string> calls;
  LineLog log(false, {[&](std::string_view l) { calls.emplace_back(l); }});
  log.setClock([&] { return when_; });
  auto lines = [](std::initializer_list<const char*> texts) {
    std::string out;
    for (const char* t : texts) out += std::string("2026/02/05 07:37:22 ") + t + "\n";
    return out;
  };
  {
    LineHold hold(log);
    log.write("a");
    log.write("b");
    // The other thread has no hold of its own, so its line reaches the sink at once while a and b
    // stay held.
    std::thread([&] { log.write("another thread's"); }).join();  // not held
    ASSERT_EQ(calls, std::vector<std::string>{lines({"another thread's"})});
    {
      Unheld waiting;  // as around a query: "a" and "b" go first, then each line at once
      log.write("q1");
      log.write("q2");
      // Under Unheld the thread has no current hold, so this one has no outer hold and releases q3
      // when it ends, before the Unheld restores the outer hold.
      LineHold nested(log);  // a hold inside still holds
      log.write("q3");
    }
    log.write("c");
    {
      LineHold inner(log);  // "c" goes first
      log.write("d");
    }
    log.write("e");
    const std::string longText(70 * 1024, 'x');  // too long to hold: goes alone, after "e"
    // The 70 KiB message alone reaches kHeldBytes while e is already held, so e is released first
    // and the long line follows as its own sink call.
    log.write(longText);
    log.write("f");
    // The marker comes before f because f is short and stays held until the hold's destructor
    // flushes it.
    calls.push_back("(the hold ends)");
  }
  { Unheld none; }  // no hold left: nothing happens
  // The first 20 characters of a formatted empty line are the date and time prefix with its
  // trailing blank.
  const std::string longLine = lines({""}).substr(0, 20) + std::string(70 * 1024, 'x') + "\n";
  EXPECT_EQ(calls,
            (std::vector<std::string>{lines({"another thread's"}), lines({"a", "b"}), lines({"q1"}),
                                      lines({"q2"}), lines({"q3"}), lines({"c"}), lines({"d"}),
                                      lines({"e"}), longLine, "(the hold ends)", lines({"f"})}));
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
  log.setClock([&] { return when_; });
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      // Four threads each write 200 lines of 50 copies of their own letter, giving the 800 lines
      // counted below.
      for (int i = 0; i < 200; ++i) log.write(std::string(50, static_cast<char>('a' + t)));
    });
  for (auto& th : threads) th.join();
  ASSERT_EQ(lines.size(), 800u);
  for (auto& l : lines) {
    // The text after the last blank skips the prefix and source location; a line mixing two
    // threads' letters would fail this check.
    auto msg = l.substr(l.rfind(' ') + 1);
    EXPECT_EQ(msg, std::string(50, msg[0]) + "\n");
  }
}

}  // namespace
}  // namespace common
