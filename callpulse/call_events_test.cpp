/*
 * Tests handleCallEvent against a hub with one recording connection registered for extension 1001,
 * with the program log's lines captured into a vector. A handled frame should give one log line
 * and, for a followed extension, one JSON message; frames that match nothing should give neither.
 * firstNonEmpty is checked on its own.
 */
#include "callpulse/call_events.h"

#include <gtest/gtest.h>

#include <vector>

#include "common/program_log.h"

namespace callpulse {
namespace {

// Keeps the text of each message: the frame minus its 2-byte header (short messages).
class RecordingConn : public WsConn {
 public:
  // Every message in these tests is under 126 bytes, so the second byte holds the payload length
  // and the text starts at offset 2; a longer message would fail the check instead of being cut
  // wrongly.
  bool queue(const WireFrame& frame, std::chrono::steady_clock::time_point) override {
    EXPECT_LT(static_cast<unsigned char>((*frame)[1]), 126u);
    received.push_back(frame->substr(2));
    return false;
  }
  void write() override {}
  std::vector<std::string> received;
};

class CallEvents : public ::testing::Test {
 protected:
  void SetUp() override {
    // namesSource puts the source file's name into each line, which the first test looks for; the
    // sink keeps every line for comparison.
    common::setUpProgramLog(
        {.namesSource = true, .sinks = {[this](std::string_view l) { lines_.emplace_back(l); }}});
    hub_->registerConn("1001", conn_);
  }
  // Puts back the default log set-up so later tests do not write into this fixture's vector.
  void TearDown() override { common::setUpProgramLog({}); }

  std::shared_ptr<WsHub> hub_ = newWsHub();
  std::shared_ptr<RecordingConn> conn_ = std::make_shared<RecordingConn>();
  std::vector<std::string> lines_;
};

TEST_F(CallEvents, BridgeAndUnbridge) {
  // Both callee headers are set: the effective number 5550100 is chosen and "ignored" is not.
  handleCallEvent({{"Event-Name", "CHANNEL_BRIDGE"},
                   {"Caller-Caller-ID-Number", "1001"},
                   {"variable_effective_callee_id_number", "5550100"},
                   {"Caller-Callee-ID-Number", "ignored"}},
                  *hub_);
  // The effective callee number is empty here, so the peer falls back to 5550101.
  handleCallEvent({{"Event-Name", "CHANNEL_UNBRIDGE"},
                   {"Caller-Caller-ID-Number", "1001"},
                   {"variable_effective_callee_id_number", ""},
                   {"Caller-Callee-ID-Number", "5550101"}},
                  *hub_);
  ASSERT_EQ(lines_.size(), 2u);
  // The line names this program's source file: "... call_events.cpp:NN: BRIDGE ...".
  EXPECT_NE(lines_[0].find(" call_events.cpp:"), std::string::npos) << lines_[0];
  EXPECT_TRUE(lines_[0].ends_with(": BRIDGE 1001 ↔ 5550100\n")) << lines_[0];
  EXPECT_TRUE(lines_[1].ends_with(": DISCONNECT 1001 ↔ 5550101\n")) << lines_[1];
  // WsMsg's peer goes out as "peer_number", and fields keep the order event, state, extension,
  // peer_number, direction.
  EXPECT_EQ(
      conn_->received,
      (std::vector<std::string>{
          R"({"event":"call_state","state":"BRIDGED","extension":"1001","peer_number":"5550100","direction":"OUTBOUND"})",
          R"({"event":"call_state","state":"DISCONNECTED","extension":"1001","peer_number":"5550101","direction":"OUTBOUND"})"}));
}

TEST_F(CallEvents, FramesThatYieldNothing) {
  // A lower-case event name, an unmapped hang-up event, no caller number, no callee number, and no
  // Event-Name at all.
  const Frame cases[] = {
      {{"Event-Name", "channel_bridge"},
       {"Caller-Caller-ID-Number", "1001"},
       {"Caller-Callee-ID-Number", "2"}},
      {{"Event-Name", "CHANNEL_HANGUP_COMPLETE"},
       {"Caller-Caller-ID-Number", "1001"},
       {"Caller-Callee-ID-Number", "2"}},
      {{"Event-Name", "CHANNEL_BRIDGE"}, {"Caller-Callee-ID-Number", "2"}},
      {{"Event-Name", "CHANNEL_BRIDGE"}, {"Caller-Caller-ID-Number", "1001"}},
      {{"Caller-Caller-ID-Number", "1001"}, {"Caller-Callee-ID-Number", "2"}},
  };
  for (const auto& f : cases) handleCallEvent(f, *hub_);
  EXPECT_TRUE(lines_.empty());
  EXPECT_TRUE(conn_->received.empty());
}

TEST_F(CallEvents, UnfollowedExtensionIsLoggedOnly) {
  // 1%2B2 is not registered with the hub, so nothing is sent; it is still logged exactly as given,
  // with no decoding.
  handleCallEvent({{"Event-Name", "CHANNEL_BRIDGE"},
                   {"Caller-Caller-ID-Number", "1%2B2"},
                   {"Caller-Callee-ID-Number", "3"}},
                  *hub_);
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_TRUE(lines_[0].ends_with(": BRIDGE 1%2B2 ↔ 3\n"));
  EXPECT_TRUE(conn_->received.empty());
}

TEST(FirstNonEmpty, Picks) {
  EXPECT_EQ(firstNonEmpty({"", "b", "c"}), "b");
  EXPECT_EQ(firstNonEmpty({"a", "b"}), "a");
  EXPECT_EQ(firstNonEmpty({"", ""}), "");
  // An empty list gives the empty text.
  EXPECT_EQ(firstNonEmpty({}), "");
}

}  // namespace
}  // namespace callpulse
