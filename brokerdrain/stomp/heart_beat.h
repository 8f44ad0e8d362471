// STOMP heart-beats: the header both sides send in CONNECT and CONNECTED, and what the client
// makes of the pair. Each side's header reads "x,y" in milliseconds: x, the shortest gap it
// can keep between the beats it sends (0: it sends none); y, the gap it wants between the
// beats it receives (0: it wants none). STOMP 1.2 then has each direction beat only when the
// sender can and the receiver wants, every max(sender's x, receiver's y).
#pragma once

#include <chrono>
#include <expected>
#include <string>

#include "common/error.h"

namespace brokerdrain::stomp {

// One side's heart-beat header.
struct HeartBeat {
  std::chrono::milliseconds send{0};
  std::chrono::milliseconds receive{0};
  bool operator==(const HeartBeat&) const = default;
};

// "10000,10000".
std::string formatHeartBeat(HeartBeat beat);

// The figures of a header; no header (null) is "0,0". Anything but two non-negative integers
// joined by a comma is an error ("bad heart-beat header "..."").
std::expected<HeartBeat, common::Error> parseHeartBeat(const std::string* header);

// What the client keeps to once connected; zero where that direction has no beats.
struct HeartBeatTiming {
  std::chrono::milliseconds sendEvery{0};       // a beat once nothing was sent for this long
  std::chrono::milliseconds receiveTimeout{0};  // the link is lost after this long in silence
  bool operator==(const HeartBeatTiming&) const = default;
};

// STOMP 1.2's negotiation between what the client offered and what the broker answered,
// with `grace` as margin both ways: our beats go out `grace` before the negotiated interval
// (at the interval itself when it is no longer than `grace`), and the link counts as lost
// after twice the broker's interval plus `grace`.
HeartBeatTiming negotiateHeartBeats(HeartBeat client, HeartBeat broker,
                                    std::chrono::milliseconds grace);

}  // namespace brokerdrain::stomp
