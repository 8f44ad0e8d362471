// One consumer task per broker entry, and the main loop that turns what they hand over
// into message files. The consumers and their connections are coroutines on one network
// thread; the main loop runs on the main thread, so a file write that blocks holds up no
// heart-beat.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <string>

#include "brokerdrain/merged_message.h"
#include "brokerdrain/settings.h"

namespace brokerdrain {

using namespace std::chrono_literals;

// Pause after a failed or lost connection; never grows.
inline constexpr std::chrono::seconds kReconnectDelay = 5s;

// The body of one consumer task: connect, subscribe, hand every message to `chan`,
// reconnect after a loss, for ever. Returns only for an entry too short to hold an address.
boost::asio::awaitable<void> consumeFromBroker(std::string broker, MergedChan& chan,
                                               const Config& config);

// Logs and writes one message taken from the queue.
void handleMergedMessage(const MergedMessage& msg, const OutputCfg& out);

// Starts one task per broker entry on a network thread of its own and runs the main loop
// on the calling thread; never returns.
[[noreturn]] void runConsumers(const Config& config);

}  // namespace brokerdrain
