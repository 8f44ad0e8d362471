#include "brokerdrain/consumer.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <thread>

#include "brokerdrain/base64.h"
#include "brokerdrain/log.h"
#include "brokerdrain/message_writer.h"
#include "brokerdrain/stomp/client.h"

// g++ 12 takes Asio's recycling allocator for coroutine frames (aligned_alloc paired with its
// own matching free) for a mismatched new and delete once consumeFromBroker is inlined into
// co_spawn here; the pairing is Asio's and correct.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace brokerdrain {

namespace asio = boost::asio;

namespace {

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

// Entries look like tcp://host:port; the scheme is dropped unread, so ssl://host:port is
// still dialled as plain TCP.
constexpr std::size_t kSchemeLength = 6;

stomp::ConnectOptions connectOptions(const Config& config) {
  stomp::ConnectOptions o;
  o.login = config.username;
  o.passcode = config.password;
  o.sendHeartBeat = 10000ms;
  o.receiveHeartBeat = 10000ms;
  o.log = [](std::string_view line) { logLine(line); };
  return o;
}

asio::awaitable<void> pause(std::chrono::steady_clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(kAwait);
}

}  // namespace

asio::awaitable<void> consumeFromBroker(std::string broker, MergedChan& chan,
                                        const Config& config) {
  if (broker.size() < kSchemeLength) {
    logLine("[ERROR] Broker entry \"" + broker +
            "\" is too short to hold an address; no consumer runs for it");
    co_return;
  }
  const std::string address = broker.substr(kSchemeLength);
  for (;;) {
    logLine("[CONNECT] Attempting connection to " + broker);
    auto conn = co_await stomp::Connection::open(address, connectOptions(config));
    if (!conn) {
      logLine("[ERROR] Could not connect to " + broker + ": " + conn.error().message);
      co_await pause(kReconnectDelay);
      continue;
    }
    logLine("[CONNECTED] Connected to " + broker);
    auto sub = (*conn)->subscribe(config.queueName, "auto");
    if (!sub) {
      logLine("[ERROR] Could not subscribe to " + config.queueName + " on " + broker + ": " +
              sub.error().message);
      (void)co_await (*conn)->disconnect();
      conn->reset();
      co_await pause(kReconnectDelay);
      continue;
    }
    logLine("[SUBSCRIBED] Listening on " + config.queueName + " (" + broker + ")");
    for (;;) {
      auto item = co_await (*sub)->next();
      if (!item || !*item) break;  // the client has logged why
      logLine("[RECEIVED] From " + broker + ": " + (*item)->body);
      // Named first: g++ 12 destroys a braced temporary in a co_await expression twice.
      MergedMessage msg{broker, std::move((*item)->body)};
      co_await chan.put(std::move(msg));
    }
    logLine("[DISCONNECT] Lost connection to " + broker + ", retrying...");
    logLine("[CLEANUP] Closing connection to " + broker);
    (void)(*conn)->unsubscribe(**sub);
    (void)co_await (*conn)->disconnect();
    sub->reset();
    conn->reset();
    co_await pause(kReconnectDelay);
  }
}

void handleMergedMessage(const MergedMessage& msg, const OutputCfg& out) {
  auto decoded = decodeBase64Message(trimSpace(msg.body));
  if (decoded)
    logLine("[MESSAGE] Broker=" + msg.broker + " Decoded JSON=" + *decoded);
  else
    logLine("[MESSAGE] Broker=" + msg.broker + " Raw Body=" + msg.body);
  if (auto written = writeMessageToFile(out, msg, decoded); !written)
    logLine("[ERROR] Failed to write message to file: " + written.error().message);
}

void runConsumers(const Config& config) {
  // Every connection lives on the network thread, where nothing blocks: while the main loop
  // waits on a slow or stalled disk, heart-beats still go out and come in, and each
  // subscription reads until its buffer is full, then leaves the rest with the broker.
  static asio::io_context io(1);
  static MergedChan mergedChan;
  if (config.brokers.empty()) logLine("[WAIT] No brokers configured; no messages will arrive");
  for (const std::string& broker : config.brokers)
    asio::co_spawn(io, consumeFromBroker(broker, mergedChan, config), asio::detached);
  // Runs for as long as the process does; the work guard keeps it alive without brokers.
  static auto work = asio::make_work_guard(io);
  std::thread([] { io.run(); }).detach();

  for (;;) handleMergedMessage(mergedChan.take(), config.fileOutput);
}

}  // namespace brokerdrain
