// One consumer task per broker entry, and the main loop that turns what they hand over
// into message files. Consumers and the main loop are coroutines on the main thread; the
// STOMP connections' sockets and heart-beats run on a network thread, so a file write that
// blocks holds up no heart-beat.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <optional>
#include <string>

#include "brokerdrain/merged_message.h"
#include "brokerdrain/message_writer.h"
#include "brokerdrain/settings.h"

namespace brokerdrain {

using namespace std::chrono_literals;

// Pause after a failed or lost connection; never grows.
inline constexpr std::chrono::seconds kReconnectDelay = 5s;

// The body of one consumer task: connect, subscribe, hand every message to `chan`,
// reconnect after a loss, for ever. Returns only for an entry too short to hold an address.
// The connections run on `network` (the consumer's own executor when unset).
boost::asio::awaitable<void> consumeFromBroker(
    std::string broker, MergedChan& chan, const Config& config,
    std::optional<boost::asio::any_io_executor> network = std::nullopt);

// Logs and writes one message taken from the queue.
void handleMergedMessage(const MergedMessage& msg, MessageWriter& writer);

// Starts the network thread, one task per broker entry and the main loop, and runs the
// tasks on the calling thread; never returns.
[[noreturn]] void runConsumers(const Config& config);

}  // namespace brokerdrain
