#include "brokerdrain/consumer.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <csignal>
#include <cstdlib>
#include <thread>

#include "brokerdrain/base64.h"
#include "brokerdrain/metrics.h"
#include "brokerdrain/stomp/client.h"
#include "common/interrupted_calls.h"
#include "common/metrics_server.h"
#include "common/program_log.h"

namespace brokerdrain {

namespace asio = boost::asio;

namespace {

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

stomp::ConnectOptions connectOptions(const Config& config, bool tls,
                                     std::optional<asio::any_io_executor> network,
                                     BrokerCounters& counters) {
  stomp::ConnectOptions o;
  o.tls = tls;
  o.tlsOptions.caFile = config.caFile;
  o.executor = std::move(network);
  o.login = config.username;
  o.passcode = config.password;
  o.sendHeartBeat = 10000ms;
  o.receiveHeartBeat = 10000ms;
  o.log = [](std::string_view line) { common::logLine(line); };
  // Told by the connection itself, so the gauge drops the moment the link does, even while
  // this consumer waits to hand over a message.
  o.linkChanged = [&counters](bool up) {
    if (up)
      ++counters.connectionsUp;
    else
      --counters.connectionsUp;
  };
  return o;
}

asio::awaitable<void> pause(std::chrono::steady_clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(kAwait);
}

// "1 s", or "250 ms" for a delay of no whole seconds.
std::string durationText(std::chrono::steady_clock::duration d) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}

// What the network thread allocated for messages (bodies and headers), handed back to it to
// be freed there. glibc gives each thread a heap of its own, and a block freed by another
// thread waits for that heap's lock while its owner allocates: freed here, the messages cost
// a futex call about every other message.
class NetworkLeftovers {
 public:
  explicit NetworkLeftovers(std::optional<asio::any_io_executor> network)
      : network_(std::move(network)) {}
  NetworkLeftovers(const NetworkLeftovers&) = delete;
  NetworkLeftovers& operator=(const NetworkLeftovers&) = delete;
  ~NetworkLeftovers() { handBack(); }

  // Takes the message's body and headers; handed back in batches of 64 messages or 256 KiB,
  // not when this thread waits: that comes about every few messages, and each hand-back wakes
  // the network thread.
  void keep(MergedMessage& msg) {
    if (!network_) return;  // made on this thread: freed as usual
    bytes_ += msg.body.capacity();
    bodies_.push_back(std::move(msg.body));
    messages_.push_back(std::move(msg.received));
    if (bodies_.size() >= kBatch || bytes_ >= 256 * 1024) handBack();
  }

  void handBack() {
    if (bodies_.empty()) return;
    asio::post(*network_, [bodies = std::move(bodies_), messages = std::move(messages_)] {});
    // Room for the next batch at once, not grown step by step with every message.
    bodies_ = {};
    bodies_.reserve(kBatch);
    messages_ = {};
    messages_.reserve(kBatch);
    bytes_ = 0;
  }

 private:
  static constexpr std::size_t kBatch = 64;
  std::optional<asio::any_io_executor> network_;
  std::vector<std::string> bodies_;
  std::vector<stomp::Message> messages_;
  std::size_t bytes_ = 0;
};

asio::awaitable<void> mainLoop(MergedChan& chan, const Config& config, Stop& stop,
                               std::optional<asio::any_io_executor> network) {
  MessageWriter writer(config.fileOutput, config.fsync);
  NetworkLeftovers leftovers(std::move(network));
  // The first timer of a thread opens the descriptors of its event loop. Made now, as a host
  // out of descriptors could not give them when the first pause before a retry needs them.
  asio::steady_timer eventLoopReady(co_await asio::this_coro::executor);
  // ACKs of messages whose files are in place, not yet sent.
  std::vector<stomp::Ack> acks;
  stop.beforeFinish = [&acks] { stomp::sendAcks(acks); };
  for (;;) {
    if (!acks.empty() && !chan.ready()) stomp::sendAcks(acks);
    stop.mainLoopIdle = true;
    MergedMessage msg = co_await chan.take();
    stop.mainLoopIdle = false;
    // Blocks this thread while the disk does; the connections live on the network thread.
    co_await handleMergedMessage(msg, writer);
    if (msg.ack) acks.push_back(std::move(msg.ack));
    if (acks.size() >= kAckBatch) stomp::sendAcks(acks);
    leftovers.keep(msg);
  }
}

const std::string* headerOf(const stomp::Message& m, std::string_view name) {
  for (const auto& [k, v] : m.headers)
    if (k == name) return &v;
  return nullptr;
}

// Ends the process by `sig`, as it would have ended without a handler, so that a service
// manager sees the same exit status (on Windows, 3 for SIGINT, which Ctrl+C, Ctrl+Break and
// the closing of the console raise: see console.cpp).
[[noreturn]] void endBy(int sig) {
  std::signal(sig, SIG_DFL);
  std::raise(sig);
  std::_Exit(128 + sig);  // not reached: the default action of both signals ends us
}

std::string signalName(int sig) {
  return sig == SIGINT ? "SIGINT" : sig == SIGTERM ? "SIGTERM" : std::to_string(sig);
}

// With auto acknowledgement the messages in the sockets and in the subscriptions' buffers are
// ours alone, so the first SIGINT or SIGTERM lets them all become files before the end.
// With client acknowledgement they are the brokers' still: what has been written is
// acknowledged, the rest is left to them.
asio::awaitable<void> stopOnSignal(asio::signal_set& signals, Stop& stop, AckMode ack) {
  auto [ec, first] = co_await signals.async_wait(kAwait);
  if (ec) co_return;
  if (ack == AckMode::Auto)
    common::logLine("[STOP] " + signalName(first) +
                    ": taking no new messages; writing what the brokers have sent (up to " +
                    std::to_string(kStopReceiptWait.count()) +
                    " s for each broker's receipt), then ending. A second signal ends at once");
  else
    common::logLine("[STOP] " + signalName(first) +
                    ": taking no new messages; acknowledging every message written and leaving "
                    "the rest with the brokers, then ending. A second signal ends at once");
  // A second signal ends the process at once, even while a write blocks this thread.
  std::signal(SIGINT, SIG_DFL);
  std::signal(SIGTERM, SIG_DFL);
  stop.request();
  while (stop.consumers > 0 || !stop.mainLoopIdle) co_await pause(20ms);
  common::logLine("[STOP] Every message received has been written; ending");
  endBy(first);
}

}  // namespace

void Stop::request() {
  if (requested_) return;
  requested_ = true;
  if (beforeFinish) beforeFinish();
  for (auto* conn : links_) conn->finish(kStopReceiptWait);
  for (auto* timer : pauses_) timer->cancel();
}

asio::awaitable<void> Stop::pause(std::chrono::steady_clock::duration d) {
  if (requested_) co_return;
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  pauses_.push_back(&timer);
  co_await timer.async_wait(kAwait);
  std::erase(pauses_, &timer);
}

void Stop::enlist(stomp::Connection& conn) {
  links_.push_back(&conn);
  if (requested_) conn.finish(kStopReceiptWait);
}

void Stop::leave(stomp::Connection& conn) {
  std::erase(links_, &conn);
}

asio::awaitable<void> consumeFromBroker(std::string broker, MergedChan& chan, const Config& config,
                                        std::optional<asio::any_io_executor> network, Stop* stop) {
  auto dialled = brokerAddress(broker);
  if (!dialled) {
    common::logLine("[ERROR] " + dialled.error().message + "; no consumer runs for it");
    co_return;
  }
  const std::string address = std::move(dialled->address);
  const bool tls = dialled->tls;
  BrokerCounters& counters = metrics().broker(broker);
  Stop none;
  Stop& stopping = stop ? *stop : none;
  auto stopped = [&] { return stopping.requested(); };
  while (!stopped()) {
    common::logLine("[CONNECT] Attempting connection to " + broker);
    auto conn =
        co_await stomp::Connection::open(address, connectOptions(config, tls, network, counters));
    if (!conn) {
      common::logLine("[ERROR] Could not connect to " + broker + ": " + conn.error().message);
      co_await stopping.pause(kReconnectDelay);
      continue;
    }
    if (stopped()) break;  // nothing subscribed, nothing to take: closed as it goes
    common::logLine("[CONNECTED] Connected to " + broker);
    const bool clientAck = config.ack == AckMode::ClientIndividual;
    std::vector<std::pair<std::string, std::string>> extra;
    if (clientAck) extra.emplace_back("activemq.prefetchSize", std::to_string(kClientAckPrefetch));
    auto sub = co_await (*conn)->subscribe(config.queueName, std::string(ackModeName(config.ack)),
                                           std::move(extra));
    if (!sub) {
      common::logLine("[ERROR] Could not subscribe to " + config.queueName + " on " + broker +
                      ": " + sub.error().message);
      (void)co_await (*conn)->disconnect();
      conn->reset();
      co_await stopping.pause(kReconnectDelay);
      continue;
    }
    common::logLine("[SUBSCRIBED] Listening on " + config.queueName + " (" + broker + ")");
    stopping.enlist(**conn);
    std::optional<Error> ended;
    std::uint64_t leftWithBroker = 0;
    for (;;) {
      auto item = co_await (*sub)->next();
      if (!item) break;
      if (!*item) {
        ended = std::move(item->error());  // the client has logged why, unless stopping
        break;
      }
      stomp::Message& m = **item;
      // Unacknowledged, it is delivered again on the next connection.
      if (clientAck && stopped()) {
        ++leftWithBroker;
        continue;
      }
      common::logLine({"[RECEIVED] From ", broker, ": ", m.body});
      if (const std::string* again = headerOf(m, "redelivered"); again && *again == "true") {
        const std::string* id = headerOf(m, "message-id");
        common::logLine("[REDELIVERED] From " + broker + ": message " + (id ? *id : "?") +
                        " was delivered before and may already be in a file");
      }
      ++counters.messagesReceived;
      // Named first: g++ 12 destroys a braced temporary in a co_await expression twice.
      MergedMessage msg{broker, std::move(m.body)};
      if (clientAck) msg.ack = (*conn)->ackFor(**sub, m);
      msg.received = std::move(m);
      co_await chan.put(std::move(msg));
    }
    stopping.leave(**conn);
    if (stopped()) {
      common::logLine(
          "[STOP] Closed the connection to " + broker +
          (ended ? " before its last message: " + ended->message : " after its last message"));
      if (leftWithBroker > 0)
        common::logLine("[STOP] " + std::to_string(leftWithBroker) + " messages from " + broker +
                        " that came after the stop are left unacknowledged, for the broker to "
                        "deliver again");
      sub->reset();
      conn->reset();
      break;
    }
    common::logLine("[DISCONNECT] Lost connection to " + broker + ", retrying...");
    common::logLine("[CLEANUP] Closing connection to " + broker);
    (void)co_await (*conn)->unsubscribe(**sub);
    (void)co_await (*conn)->disconnect();
    sub->reset();
    conn->reset();
    co_await stopping.pause(kReconnectDelay);
  }
}

asio::awaitable<void> handleMergedMessage(const MergedMessage& msg, MessageWriter& writer,
                                          std::chrono::steady_clock::duration retryDelay) {
  auto decoded = decodeBase64Message(trimSpace(msg.body));
  if (decoded)
    common::logLine({"[MESSAGE] Broker=", msg.broker, " Decoded JSON=", *decoded});
  else
    common::logLine({"[MESSAGE] Broker=", msg.broker, " Raw Body=", msg.body});
  BrokerCounters& counters = metrics().broker(msg.broker);
  if (!decoded) ++counters.decodeWarnings;
  MessageFile file = writer.prepare(msg, decoded);
  std::chrono::steady_clock::time_point firstFailure;
  for (std::uint64_t failures = 0;; ++failures) {
    auto written = writer.putInPlace(file);
    if (written) {
      ++counters.filesWritten;
      if (failures > 0) {
        metrics().outputUp = true;
        const auto spell = std::chrono::duration_cast<std::chrono::seconds>(
            std::chrono::steady_clock::now() - firstFailure);
        common::logLine("[RESUMED] Message file written after " + std::to_string(failures) +
                        " failed attempts in " + std::to_string(spell.count()) +
                        " s; taking messages again");
      }
      co_return;
    }
    ++counters.writeErrors;
    if (failures == 0) {
      firstFailure = std::chrono::steady_clock::now();
      metrics().outputUp = false;
      common::logLine("[ERROR] Failed to write message to file: " + written.error().message +
                      "; the message is kept and tried again every " + durationText(retryDelay) +
                      ", taking no more messages until it is written");
    }
    co_await pause(retryDelay);
  }
}

void runConsumers(const Config& config) {
  // The sockets and heart-beats of every connection run on a network thread, where nothing
  // blocks: while a file write waits on a slow or stalled disk, beats still go out and come
  // in, and each subscription reads until its buffer is full, leaving the rest with the
  // broker. The consumers and the main loop stay together on this thread, so a hand-over is
  // a coroutine switch; the threads meet only at each subscription's buffer.
  asio::io_context network(1);
  auto networkWork = asio::make_work_guard(network);
  for (const std::string& broker : config.brokers) metrics().broker(broker);  // shown at 0
  if (!config.metricsListen.empty()) {
    if (auto started = common::startMetricsServer(network.get_executor(), config.metricsListen,
                                                  [] { return metrics().exposition(); });
        !started) {
      common::logLine("[ERROR] Failed to start metrics listener: " + started.error().message);
      std::exit(1);  // before the network thread runs, so nothing else is under way
    }
    common::logLine("[METRICS] Serving Prometheus metrics on http://" + config.metricsListen +
                    "/metrics");
  }

  std::thread([&network] { network.run(); }).detach();  // runs as long as the process

  asio::io_context io(1);
  auto work = asio::make_work_guard(io);  // without brokers, nothing else keeps it running
  MergedChan mergedChan;
  Stop stop;
  asio::signal_set signals(io, SIGINT, SIGTERM);
  common::resumeCallsInterruptedBy(SIGINT);
  common::resumeCallsInterruptedBy(SIGTERM);
  asio::co_spawn(io, stopOnSignal(signals, stop, config.ack), asio::detached);
  if (config.brokers.empty())
    common::logLine("[WAIT] No brokers configured; no messages will arrive");
  for (const std::string& broker : config.brokers) {
    ++stop.consumers;
    asio::co_spawn(io, consumeFromBroker(broker, mergedChan, config, network.get_executor(), &stop),
                   [&stop](std::exception_ptr) { --stop.consumers; });
  }
  asio::co_spawn(io, mainLoop(mergedChan, config, stop, network.get_executor()), asio::detached);
  for (;;) io.run();
}

}  // namespace brokerdrain
