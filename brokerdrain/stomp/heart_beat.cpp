#include "brokerdrain/stomp/heart_beat.h"

#include <algorithm>
#include <charconv>
#include <string_view>

namespace brokerdrain::stomp {

using std::chrono::milliseconds;

std::string formatHeartBeat(HeartBeat beat) {
  return std::to_string(beat.send.count()) + "," + std::to_string(beat.receive.count());
}

std::expected<HeartBeat, common::Error> parseHeartBeat(const std::string* header) {
  if (!header) return HeartBeat{};
  auto number = [](std::string_view s, long& out) {
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return ec == std::errc() && end == s.data() + s.size() && !s.empty() && out >= 0;
  };
  const std::string_view text = *header;
  const std::size_t comma = text.find(',');
  long send = 0, receive = 0;
  if (comma == std::string_view::npos || !number(text.substr(0, comma), send) ||
      !number(text.substr(comma + 1), receive))
    return std::unexpected(common::Error("bad heart-beat header \"" + *header + "\""));
  return HeartBeat{milliseconds(send), milliseconds(receive)};
}

HeartBeatTiming negotiateHeartBeats(HeartBeat client, HeartBeat broker, milliseconds grace) {
  HeartBeatTiming timing;
  if (client.send.count() > 0 && broker.receive.count() > 0) {
    const milliseconds every = std::max(client.send, broker.receive);
    timing.sendEvery = every > grace ? every - grace : every;
  }
  // ActiveMQ beats only after a whole check period without other writes, so its gaps
  // reach twice the interval (the first beat comes 20 s after a 10 s negotiation).
  // Allowing just the interval plus the grace would drop healthy idle connections.
  if (client.receive.count() > 0 && broker.send.count() > 0)
    timing.receiveTimeout = 2 * std::max(client.receive, broker.send) + grace;
  return timing;
}

}  // namespace brokerdrain::stomp
