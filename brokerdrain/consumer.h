// One consumer task per broker entry, and the main loop that turns what they hand over
// into message files. Consumers and the main loop are coroutines on the main thread; the
// STOMP connections' sockets and heart-beats run on a network thread, so a file write that
// blocks holds up no heart-beat.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "brokerdrain/merged_message.h"
#include "brokerdrain/message_writer.h"
#include "brokerdrain/settings.h"

namespace brokerdrain {

using namespace std::chrono_literals;

// Pause after a failed or lost connection; never grows.
inline constexpr std::chrono::seconds kReconnectDelay = 5s;

// Pause between attempts at a message file that could not be written.
inline constexpr std::chrono::seconds kWriteRetryDelay = 1s;

// How long a stop waits for each broker's receipt of DISCONNECT, reading what it still sends.
inline constexpr std::chrono::seconds kStopReceiptWait = 10s;

// With client acknowledgement, how many unacknowledged messages the broker may send ahead
// (ActiveMQ's activemq.prefetchSize; its own default is 1,000): more than the main loop ever
// holds back in ACKs, so the stream never waits for one, and few enough that a crash has
// little to deliver again.
inline constexpr int kClientAckPrefetch = 64;

// The main loop sends the ACKs of written messages once no further message waits, or once
// this many have gathered: one write and one wake of the network thread for a batch.
inline constexpr std::size_t kAckBatch = 16;

namespace stomp {
class Connection;
}  // namespace stomp

// A stop asked for by a signal, shared by the consumers and the main loop of one thread. A
// stop takes nothing new from the brokers but loses nothing they have sent: each subscribed
// consumer finishes its connection (Connection::finish) and hands on what arrives before the
// receipt; a consumer not subscribed just ends.
class Stop {
 public:
  bool requested() const { return requested_; }
  // Finishes every enlisted connection and cuts every pause short; `beforeFinish` runs first
  // (the main loop's ACKs go out ahead of each DISCONNECT).
  void request();
  std::function<void()> beforeFinish;

  // A wait of `d`, or less should a stop come.
  boost::asio::awaitable<void> pause(std::chrono::steady_clock::duration d);

  // The connection a consumer is receiving on, finished on a stop; it is left before it goes
  // away.
  void enlist(stomp::Connection& conn);
  void leave(stomp::Connection& conn);

  // Counted by consumers and the main loop: the stop is over once no consumer runs and the
  // main loop waits for a message.
  int consumers = 0;
  bool mainLoopIdle = true;

 private:
  bool requested_ = false;
  std::vector<stomp::Connection*> links_;
  std::vector<boost::asio::steady_timer*> pauses_;
};

// The body of one consumer task: connect, subscribe, hand every message to `chan`,
// reconnect after a loss, until `stop` (if any) is requested. Returns also for an entry
// without a usable address. The connections run on `network` (the consumer's own executor
// when unset).
boost::asio::awaitable<void> consumeFromBroker(
    std::string broker, MergedChan& chan, const Config& config,
    std::optional<boost::asio::any_io_executor> network = std::nullopt, Stop* stop = nullptr);

// Logs and writes one message taken from the queue. With auto acknowledgement the broker has
// forgotten it (with client acknowledgement it has not, but would deliver it again only after
// the connection ends), so a file that cannot be written (a full disk, no descriptor left, a folder
// made read-only) is tried again every `retryDelay` until it is written. Meanwhile nothing
// more is taken, so each subscription stops reading once its buffer is full, and the broker
// keeps the rest. The first failure of such a spell and its end are logged.
boost::asio::awaitable<void> handleMergedMessage(
    const MergedMessage& msg, MessageWriter& writer,
    std::chrono::steady_clock::duration retryDelay = kWriteRetryDelay);

// Starts the network thread, one task per broker entry and the main loop, and runs the
// tasks on the calling thread; never returns. SIGINT or SIGTERM (on Windows also Ctrl+C) stops it
// as Stop says and then ends the process by that signal; a second one ends it at once.
[[noreturn]] void runConsumers(const Config& config);

}  // namespace brokerdrain
