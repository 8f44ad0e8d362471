/*
 * Checks the STOMP heart-beat helpers against tables of expected values. negotiateHeartBeats is
 * tested over every combination of zero and non-zero settings, the grace boundary and a case with
 * no grace; parseHeartBeat is tested for the forms it accepts and refuses, and formatHeartBeat for
 * its field order.
 */
#include "brokerdrain/stomp/heart_beat.h"

#include <gtest/gtest.h>

namespace brokerdrain::stomp {
namespace {

using namespace std::chrono_literals;

// STOMP 1.2: the client's beats go out every max(client send, broker receive) when both are
// set, the broker's come every max(broker send, client receive) when both are set; we send
// `grace` early and wait twice the broker's interval plus `grace`.
TEST(NegotiateHeartBeats, FollowsStompRulesWithOurMargins) {
  struct Case {
    const char* name;
    HeartBeat client;
    HeartBeat broker;
    std::chrono::milliseconds grace;
    HeartBeatTiming want;
  };
  // Worked numbers: for ActiveMQ, max(10000,10000)−5000 gives 5000, and 2·10000+5000 gives 25000.
  // For short intervals, max(50,150)=150 exceeds the 100 grace, giving 50, and 2·max(50,100)+100
  // gives 300. For the boundary cases, max(3000,4000)=4000 ≤ 5000 and 5000 is not greater than
  // 5000, so both intervals are kept whole.
  const Case cases[] = {
      {"neither side beats", {0ms, 0ms}, {0ms, 0ms}, 5000ms, {0ms, 0ms}},
      {"no header from the broker", {10000ms, 10000ms}, {0ms, 0ms}, 5000ms, {0ms, 0ms}},
      {"ActiveMQ's answer to ours",
       {10000ms, 10000ms},
       {10000ms, 10000ms},
       5000ms,
       {5000ms, 25000ms}},
      {"we cannot send", {0ms, 10000ms}, {10000ms, 10000ms}, 5000ms, {0ms, 25000ms}},
      {"the broker wants none", {10000ms, 10000ms}, {10000ms, 0ms}, 5000ms, {0ms, 25000ms}},
      {"the broker cannot send", {10000ms, 10000ms}, {0ms, 10000ms}, 5000ms, {5000ms, 0ms}},
      {"we want none", {10000ms, 0ms}, {10000ms, 10000ms}, 5000ms, {5000ms, 0ms}},
      {"the broker wants them rarer",
       {10000ms, 10000ms},
       {10000ms, 30000ms},
       5000ms,
       {25000ms, 25000ms}},
      {"the broker sends them rarer",
       {10000ms, 10000ms},
       {30000ms, 10000ms},
       5000ms,
       {5000ms, 65000ms}},
      {"we send rarer than asked",
       {20000ms, 10000ms},
       {10000ms, 1000ms},
       5000ms,
       {15000ms, 25000ms}},
      {"an interval no longer than the grace is kept whole",
       {3000ms, 10000ms},
       {10000ms, 4000ms},
       5000ms,
       {4000ms, 25000ms}},
      {"an interval equal to the grace is kept whole",
       {5000ms, 10000ms},
       {10000ms, 5000ms},
       5000ms,
       {5000ms, 25000ms}},
      {"short intervals", {50ms, 50ms}, {100ms, 150ms}, 100ms, {50ms, 300ms}},
      {"no grace", {10000ms, 10000ms}, {10000ms, 10000ms}, 0ms, {10000ms, 20000ms}},
  };
  // The two fields are compared separately so that a failure names the one that is wrong.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HeartBeatTiming got = negotiateHeartBeats(c.client, c.broker, c.grace);
    EXPECT_EQ(got.sendEvery, c.want.sendEvery);
    EXPECT_EQ(got.receiveTimeout, c.want.receiveTimeout);
  }
}

TEST(ParseHeartBeat, ReadsTwoNonNegativeIntegers) {
  const std::string header = "100,250";
  EXPECT_EQ(parseHeartBeat(&header), (HeartBeat{100ms, 250ms}));
  const std::string zero = "0,0";
  EXPECT_EQ(parseHeartBeat(&zero), (HeartBeat{0ms, 0ms}));
  // A null pointer stands for a missing header and yields zeros, not an error.
  EXPECT_EQ(parseHeartBeat(nullptr), (HeartBeat{0ms, 0ms}));  // no header: no beats
}

TEST(ParseHeartBeat, RefusesAnythingElse) {
  // The refused forms cover the empty text, a missing field, signs, surrounding spaces, a third
  // field, a wrong separator and a number too large for long. Each error quotes the header exactly
  // as given.
  for (std::string header : {"", "10", "10,", ",10", "a,1", "1,b", "-1,5", "5,-1", " 1,2", "1,2 ",
                             "1,2,3", "1;2", "99999999999999999999,1"}) {
    SCOPED_TRACE(header);
    auto parsed = parseHeartBeat(&header);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error().message, "bad heart-beat header \"" + header + "\"");
  }
}

TEST(FormatHeartBeat, WritesSendThenReceive) {
  // The send figure always comes before the receive figure.
  EXPECT_EQ(formatHeartBeat({10000ms, 10000ms}), "10000,10000");
  EXPECT_EQ(formatHeartBeat({0ms, 250ms}), "0,250");
}

}  // namespace
}  // namespace brokerdrain::stomp
