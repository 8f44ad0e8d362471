/*
 * Tests the main loop's handling of one message and a consumer's refusal of unusable broker
 * entries. The fixture sends the program log into a string in SetUp and gives it back to stderr in
 * TearDown, so the checks read exactly what the code logged. Each case writes into a folder of its
 * own, and the counters from metrics() are read by the broker name that case used.
 */
#include "brokerdrain/consumer.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <filesystem>
#include <fstream>
#include <regex>

#include "brokerdrain/metrics.h"
#include "common/program_log.h"

namespace brokerdrain {
namespace {

// ctest runs test cases in parallel processes: each case gets folders of its own.
inline std::string currentTestName() {
  return ::testing::UnitTest::GetInstance()->current_test_info()->name();
}

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Counts occurrences of `needle`, overlapping ones included, since each search restarts one past
// the last match: "aaa" holds "aa" twice.
std::size_t countOf(std::string_view hay, std::string_view needle) {
  std::size_t n = 0;
  for (auto at = hay.find(needle); at != std::string_view::npos; at = hay.find(needle, at + 1)) ++n;
  return n;
}

class Consumer : public testing::Test {
 protected:
  void SetUp() override {
    // The folder is named after the case and emptied first, so a file left by an earlier run
    // cannot pass for one written now.
    out_.dir = (fs::path(testing::TempDir()) / ("bd-consumer-" + currentTestName())).string();
    out_.prefix = "p";
    out_.extension = "txt";
    fs::remove_all(out_.dir);
    // The expected lines below end in \n, so each logged line arrives here with its newline and is
    // appended as it is.
    common::programLog().setSinks({[this](std::string_view line) { lines_ += line; }});
  }
  void TearDown() override {
    common::programLog().setSinks({common::stderrSink()});
    fs::remove_all(out_.dir);
  }
  // Runs the main loop's handling of one message to its end; `meanwhile` runs after
  // `after` of it.
  void handle(const MergedMessage& msg, MessageWriter& writer,
              std::chrono::milliseconds retryDelay = 1s, std::chrono::milliseconds after = {},
              std::function<void()> meanwhile = {}) {
    // A fresh io_context per call: run() returns only once the handling coroutine and any wait on
    // the timer are done, so handle() blocks until the message is written.
    boost::asio::io_context io;
    bool done = false;
    boost::asio::co_spawn(io, handleMergedMessage(msg, writer, retryDelay),
                          [&](std::exception_ptr) { done = true; });
    // With no async_wait on it, the timer keeps nothing pending, so run() is not held up when
    // `meanwhile` is unset.
    boost::asio::steady_timer timer(io, after);
    // `meanwhile` runs on the same thread while handleMergedMessage pauses between attempts, so it
    // can change the file system mid-spell.
    if (meanwhile) timer.async_wait([&](auto) { meanwhile(); });
    io.run();
    // The handler runs whether or not the coroutine threw, so this only checks that the handling
    // finished.
    EXPECT_TRUE(done);
  }

  OutputCfg out_;
  std::string lines_;
};

TEST_F(Consumer, MainLoopLogsDecodedOrRawBodyThenWritesTheFile) {
  MessageWriter writer(out_);
  // Both bodies carry blanks around them; per the expected lines, the first decodes to JSON and
  // the second is logged raw.
  handle({.broker = "tcp://a:1", .body = " eyJhIjoxfQ==\n"}, writer);
  handle({.broker = "tcp://a:1", .body = " not base64 \n"}, writer);
  EXPECT_NE(lines_.find("[MESSAGE] Broker=tcp://a:1 Decoded JSON={\"a\":1}\n"), std::string::npos);
  // The raw body is logged as received, blanks and all.
  EXPECT_NE(lines_.find("[MESSAGE] Broker=tcp://a:1 Raw Body= not base64 \n"), std::string::npos)
      << lines_;
  // Both messages produce a file: a body that does not decode is still written.
  EXPECT_EQ(std::distance(fs::directory_iterator(out_.dir), fs::directory_iterator()), 2);
  const BrokerCounters& counted = metrics().broker("tcp://a:1");
  EXPECT_EQ(counted.filesWritten, 2u);
  EXPECT_EQ(counted.decodeWarnings, 1u);
  EXPECT_EQ(counted.writeErrors, 0u);
}

TEST_F(Consumer, AFileThatCannotBeWrittenIsTriedAgainUntilItIs) {
  // A file where a folder of the output path should be: no attempt succeeds until it goes.
  const fs::path blocker = fs::path(out_.dir) / "blocker";
  // `out.dir` lies under a regular file, so every attempt to create it fails with "Not a
  // directory".
  fs::create_directories(out_.dir);
  std::ofstream(blocker) << "x";
  OutputCfg out = out_;
  out.dir = (blocker / "out").string();
  MessageWriter writer(out);
  bool downMeanwhile = false;
  // Attempts come every 20 ms. At 150 ms, while the handling still waits, the blocker is removed,
  // so the next attempt can create the folder. By then several attempts have failed, hence the
  // bound of at least 3 below.
  handle({.broker = "c", .body = "TWFu"}, writer, 20ms, 150ms, [&] {
    // Read before the blocker goes: the output counts as down for as long as the spell lasts.
    downMeanwhile = !metrics().outputUp;
    fs::remove(blocker);
  });
  EXPECT_TRUE(downMeanwhile);
  EXPECT_TRUE(metrics().outputUp);
  // writeErrors counts every failed attempt, not only the one that was logged.
  EXPECT_GE(metrics().broker("c").writeErrors, 3u);
  EXPECT_EQ(metrics().broker("c").filesWritten, 1u);
  EXPECT_EQ(std::distance(fs::directory_iterator(out.dir), fs::directory_iterator()), 1);
  // The spell is told once when it starts and once when it ends.
  EXPECT_EQ(countOf(lines_, "[ERROR]"), 1u) << lines_;
  EXPECT_NE(lines_.find("[ERROR] Failed to write message to file: failed to create output "
                        "directory: mkdir " +
                        out.dir +
                        ": Not a directory; the message is kept and tried again "
                        "every 20 ms, taking no more messages until it is written\n"),
            std::string::npos)
      << lines_;
  // The number of attempts depends on timing, hence the regex; a spell shorter than a second reads
  // as 0 s.
  EXPECT_TRUE(std::regex_search(
      lines_, std::regex(R"(\[RESUMED\] Message file written after \d+ failed attempts in 0 s; )"
                         R"(taking messages again\n)")))
      << lines_;
  // The start of the spell is logged before the file, and its end after it.
  EXPECT_LT(lines_.find("[ERROR]"), lines_.find("[FILE_WRITTEN]"));
  EXPECT_LT(lines_.find("[FILE_WRITTEN]"), lines_.find("[RESUMED]"));
}

TEST_F(Consumer, EntryWithoutAnAddressOrSchemeStopsItsConsumer) {
  // Each entry is refused for its own reason: one has nothing after the scheme, the other has no
  // scheme.
  const struct {
    const char* entry;
    const char* line;
  } cases[] = {
      {"tcp:",
       "[ERROR] Broker entry \"tcp:\" is too short to hold an address; no consumer "
       "runs for it\n"},
      // Cut blindly, this one would be dialled at 0.1:61613.
      {"127.0.0.1:61613",
       "[ERROR] Broker entry \"127.0.0.1:61613\" does not start with a "
       "scheme such as tcp://; no consumer runs for it\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    lines_.clear();
    // With no network executor given, the connections would run on `io` itself; these entries
    // return before any connection, so run() ends.
    boost::asio::io_context io;
    MergedChan chan;
    Config config;
    bool returned = false;
    boost::asio::co_spawn(io, consumeFromBroker(c.entry, chan, config),
                          [&](std::exception_ptr) { returned = true; });
    io.run();
    EXPECT_TRUE(returned);  // instead of looping
    // Everything up to the first blank found from index 11 is cut off, and the rest must match the
    // expected line exactly.
    EXPECT_EQ(lines_.substr(lines_.find(' ', 11) + 1), c.line);
  }
}

}  // namespace
}  // namespace brokerdrain
