// What a consumer hands to the main loop, and the queue it goes through.
#pragma once

#include <string>

#include "brokerdrain/hand_over.h"
#include "brokerdrain/stomp/client.h"

namespace brokerdrain {

struct MergedMessage {
  std::string broker;  // the entry exactly as written in the settings
  std::string body;    // byte for byte as received
  stomp::Ack ack{};    // with client acknowledgement: sent once the file is in place
  // The rest of the message as its connection made it (the headers), freed with the body
  // on the connection's thread (see mainLoop in consumer.cpp).
  stomp::Message received{};
};

// Shared by every consumer (the givers) and the main loop (the only taker). It holds
// nothing: a put completes only once the main loop has taken the message. Consumers and
// the main loop are coroutines on one thread, so a hand-over costs no thread switch.
using MergedChan = HandOver<MergedMessage>;

}  // namespace brokerdrain
