#include "brokerdrain/consumer.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <filesystem>

#include "brokerdrain/metrics.h"
#include "common/program_log.h"

namespace brokerdrain {
namespace {

// ctest runs test cases in parallel processes: each case gets folders of its own.
inline std::string currentTestName() {
  return ::testing::UnitTest::GetInstance()->current_test_info()->name();
}

namespace fs = std::filesystem;

class Consumer : public testing::Test {
 protected:
  void SetUp() override {
    out_.dir = (fs::path(testing::TempDir()) / ("bd-consumer-" + currentTestName())).string();
    out_.prefix = "p";
    out_.extension = "txt";
    fs::remove_all(out_.dir);
    common::programLog().setSinks({[this](std::string_view line) { lines_ += line; }});
  }
  void TearDown() override {
    common::programLog().setSinks({common::stderrSink()});
    fs::remove_all(out_.dir);
  }
  OutputCfg out_;
  std::string lines_;
};

TEST_F(Consumer, MainLoopLogsDecodedOrRawBodyThenWritesTheFile) {
  MessageWriter writer(out_);
  handleMergedMessage({.broker = "tcp://a:1", .body = " eyJhIjoxfQ==\n"}, writer);
  handleMergedMessage({.broker = "tcp://a:1", .body = " not base64 \n"}, writer);
  EXPECT_NE(lines_.find("[MESSAGE] Broker=tcp://a:1 Decoded JSON={\"a\":1}\n"), std::string::npos);
  // The raw body is logged as received, blanks and all.
  EXPECT_NE(lines_.find("[MESSAGE] Broker=tcp://a:1 Raw Body= not base64 \n"), std::string::npos)
      << lines_;
  EXPECT_EQ(std::distance(fs::directory_iterator(out_.dir), fs::directory_iterator()), 2);
  const BrokerCounters& counted = metrics().broker("tcp://a:1");
  EXPECT_EQ(counted.filesWritten, 2u);
  EXPECT_EQ(counted.decodeWarnings, 1u);
  EXPECT_EQ(counted.writeErrors, 0u);
}

TEST_F(Consumer, MainLoopLogsAFailedWriteAndGoesOn) {
  fs::create_directories(fs::path(out_.dir).parent_path());
  out_.dir = "";  // cannot be created
  MessageWriter writer(out_);
  handleMergedMessage({.broker = "b", .body = "TWFu"}, writer);
  EXPECT_EQ(metrics().broker("b").writeErrors, 1u);
  EXPECT_EQ(metrics().broker("b").filesWritten, 0u);
  EXPECT_NE(lines_.find("[ERROR] Failed to write message to file: failed to create output "
                        "directory: mkdir : "),
            std::string::npos)
      << lines_;
}

TEST_F(Consumer, EntryWithoutAnAddressOrSchemeStopsItsConsumer) {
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
    boost::asio::io_context io;
    MergedChan chan;
    Config config;
    bool returned = false;
    boost::asio::co_spawn(io, consumeFromBroker(c.entry, chan, config),
                          [&](std::exception_ptr) { returned = true; });
    io.run();
    EXPECT_TRUE(returned);  // instead of looping
    EXPECT_EQ(lines_.substr(lines_.find(' ', 11) + 1), c.line);
  }
}

}  // namespace
}  // namespace brokerdrain
