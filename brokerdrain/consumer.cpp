#include "brokerdrain/consumer.h"

#include <thread>

#include "brokerdrain/base64.h"
#include "brokerdrain/log.h"
#include "brokerdrain/message_writer.h"
#include "brokerdrain/stomp/client.h"

namespace brokerdrain {

namespace {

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

}  // namespace

void consumeFromBroker(const std::string& broker, MergedChan& chan, const Config& config) {
  if (broker.size() < kSchemeLength) {
    logLine("[ERROR] Broker entry \"" + broker +
            "\" is too short to hold an address; no consumer runs for it");
    return;
  }
  const std::string address = broker.substr(kSchemeLength);
  for (;;) {
    logLine("[CONNECT] Attempting connection to " + broker);
    auto conn = stomp::Connection::open(address, connectOptions(config));
    if (!conn) {
      logLine("[ERROR] Could not connect to " + broker + ": " + conn.error().message);
      std::this_thread::sleep_for(kReconnectDelay);
      continue;
    }
    logLine("[CONNECTED] Connected to " + broker);
    auto sub = (*conn)->subscribe(config.queueName, "auto");
    if (!sub) {
      logLine("[ERROR] Could not subscribe to " + config.queueName + " on " + broker + ": " +
              sub.error().message);
      (void)(*conn)->disconnect();
      conn->reset();
      std::this_thread::sleep_for(kReconnectDelay);
      continue;
    }
    logLine("[SUBSCRIBED] Listening on " + config.queueName + " (" + broker + ")");
    while (auto item = (*sub)->next()) {
      if (!*item) break;  // the client has logged why
      logLine("[RECEIVED] From " + broker + ": " + (*item)->body);
      chan.put(MergedMessage{broker, std::move((*item)->body)});
    }
    logLine("[DISCONNECT] Lost connection to " + broker + ", retrying...");
    logLine("[CLEANUP] Closing connection to " + broker);
    (void)(*conn)->unsubscribe(**sub);
    (void)(*conn)->disconnect();
    sub->reset();
    conn->reset();
    std::this_thread::sleep_for(kReconnectDelay);
  }
}

void handleMergedMessage(const MergedMessage& msg, const OutputCfg& out) {
  if (auto decoded = decodeBase64Message(trimSpace(msg.Body)))
    logLine("[MESSAGE] Broker=" + msg.Broker + " Decoded JSON=" + *decoded);
  else
    logLine("[MESSAGE] Broker=" + msg.Broker + " Raw Body=" + msg.Body);
  if (auto written = writeMessageToFile(out, msg); !written)
    logLine("[ERROR] Failed to write message to file: " + written.error().message);
}

void runConsumers(const Config& config) {
  static MergedChan mergedChan;
  if (config.brokers.empty()) logLine("[WAIT] No brokers configured; no messages will arrive");
  for (const std::string& broker : config.brokers)
    std::thread([&broker, &config] { consumeFromBroker(broker, mergedChan, config); }).detach();
  for (;;) handleMergedMessage(mergedChan.take(), config.fileOutput);
}

}  // namespace brokerdrain
