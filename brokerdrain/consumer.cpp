#include "brokerdrain/consumer.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cstdlib>
#include <thread>

#include "brokerdrain/base64.h"
#include "brokerdrain/metrics.h"
#include "brokerdrain/stomp/client.h"
#include "common/metrics_server.h"
#include "common/program_log.h"

namespace brokerdrain {

namespace asio = boost::asio;

namespace {

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

stomp::ConnectOptions connectOptions(const Config& config, bool tls,
                                     std::optional<asio::any_io_executor> network) {
  stomp::ConnectOptions o;
  o.tls = tls;
  o.tlsOptions.caFile = config.caFile;
  o.executor = std::move(network);
  o.login = config.username;
  o.passcode = config.password;
  o.sendHeartBeat = 10000ms;
  o.receiveHeartBeat = 10000ms;
  o.log = [](std::string_view line) { common::logLine(line); };
  return o;
}

asio::awaitable<void> pause(std::chrono::steady_clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(kAwait);
}

asio::awaitable<void> mainLoop(MergedChan& chan, const OutputCfg& out) {
  MessageWriter writer(out);
  for (;;) {
    MergedMessage msg = co_await chan.take();
    // Blocks this thread while the disk does; the connections live on the network thread.
    handleMergedMessage(msg, writer);
  }
}

}  // namespace

asio::awaitable<void> consumeFromBroker(std::string broker, MergedChan& chan, const Config& config,
                                        std::optional<asio::any_io_executor> network) {
  auto dialled = brokerAddress(broker);
  if (!dialled) {
    common::logLine("[ERROR] " + dialled.error().message + "; no consumer runs for it");
    co_return;
  }
  const std::string address = std::move(dialled->address);
  const bool tls = dialled->tls;
  BrokerCounters& counters = metrics().broker(broker);
  for (;;) {
    common::logLine("[CONNECT] Attempting connection to " + broker);
    auto conn = co_await stomp::Connection::open(address, connectOptions(config, tls, network));
    if (!conn) {
      common::logLine("[ERROR] Could not connect to " + broker + ": " + conn.error().message);
      co_await pause(kReconnectDelay);
      continue;
    }
    common::logLine("[CONNECTED] Connected to " + broker);
    ++counters.connectionsUp;
    auto sub = co_await (*conn)->subscribe(config.queueName, "auto");
    if (!sub) {
      common::logLine("[ERROR] Could not subscribe to " + config.queueName + " on " + broker +
                      ": " + sub.error().message);
      (void)co_await (*conn)->disconnect();
      conn->reset();
      --counters.connectionsUp;
      co_await pause(kReconnectDelay);
      continue;
    }
    common::logLine("[SUBSCRIBED] Listening on " + config.queueName + " (" + broker + ")");
    for (;;) {
      auto item = co_await (*sub)->next();
      if (!item || !*item) break;  // the client has logged why
      common::logLine("[RECEIVED] From " + broker + ": " + (*item)->body);
      ++counters.messagesReceived;
      // Named first: g++ 12 destroys a braced temporary in a co_await expression twice.
      MergedMessage msg{broker, std::move((*item)->body)};
      co_await chan.put(std::move(msg));
    }
    common::logLine("[DISCONNECT] Lost connection to " + broker + ", retrying...");
    --counters.connectionsUp;
    common::logLine("[CLEANUP] Closing connection to " + broker);
    (void)co_await (*conn)->unsubscribe(**sub);
    (void)co_await (*conn)->disconnect();
    sub->reset();
    conn->reset();
    co_await pause(kReconnectDelay);
  }
}

void handleMergedMessage(const MergedMessage& msg, MessageWriter& writer) {
  auto decoded = decodeBase64Message(trimSpace(msg.body));
  if (decoded)
    common::logLine("[MESSAGE] Broker=" + msg.broker + " Decoded JSON=" + *decoded);
  else
    common::logLine("[MESSAGE] Broker=" + msg.broker + " Raw Body=" + msg.body);
  BrokerCounters& counters = metrics().broker(msg.broker);
  if (!decoded) ++counters.decodeWarnings;
  if (auto written = writer.writeMessageToFile(msg, decoded); !written) {
    common::logLine("[ERROR] Failed to write message to file: " + written.error().message);
    ++counters.writeErrors;
  } else {
    ++counters.filesWritten;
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
  if (config.brokers.empty())
    common::logLine("[WAIT] No brokers configured; no messages will arrive");
  for (const std::string& broker : config.brokers)
    asio::co_spawn(io, consumeFromBroker(broker, mergedChan, config, network.get_executor()),
                   asio::detached);
  asio::co_spawn(io, mainLoop(mergedChan, config.fileOutput), asio::detached);
  for (;;) io.run();
}

}  // namespace brokerdrain
