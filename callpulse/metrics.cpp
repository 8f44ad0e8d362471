/*
 * Turns the shared relay counters and the hub's totals into two texts: the Prometheus exposition
 * served by the metrics listener and the one-line status sent to systemd. The counters live in one
 * static reached through metrics(). The event loop and the endpoint raise its atomics while these
 * readers load them one value at a time, with no lock, so one render can mix values from slightly
 * different moments. Each labelled family walks its name table from the header in index order, and
 * the header's enums index the same arrays.
 */
#include "callpulse/metrics.h"

#include "common/metrics_text.h"

namespace callpulse {
namespace {

// 2318 -> "2,318"
std::string grouped(std::uint64_t n) {
  // Puts a comma before each digit that has a multiple of three digits after it. For 1234567
  // (seven digits), commas go before i=1 and i=4, giving "1,234,567". Values under 1,000 come back
  // unchanged.
  std::string digits = std::to_string(n), out;
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i != 0 && (digits.size() - i) % 3 == 0) out += ',';
    out += digits[i];
  }
  return out;
}

std::string counted(std::uint64_t n, std::string_view one, std::string_view many) {
  // Only exactly 1 takes the singular form, so zero reads "0 clients".
  return grouped(n) + " " + std::string(n == 1 ? one : many);
}

}  // namespace

void RelayCounters::eventRead(std::string_view name) {
  // The search stops at the last slot, "other", when no subscribed name matches. An unknown or
  // differently cased name such as "channel_bridge" is counted there and never becomes a label
  // value.
  std::size_t i = 0;
  while (i + 1 < std::size(kCountedEvents) && kCountedEvents[i] != name) ++i;
  ++eventsRead[i];
}

std::string metricsExposition(const RelayCounters& c, HubTotals hub) {
  common::MetricsText text;
  auto count = [](const std::atomic<std::uint64_t>& v) { return std::int64_t(v.load()); };
  text.family("callpulse_event_socket_up", "gauge",
              "Whether callpulse is subscribed on the softswitch's event socket and its frames "
              "arrive whole (1) or not (0).")
      .sample("callpulse_event_socket_up", {}, std::int64_t(c.eventSocketUp.load()));
  text.family("callpulse_events_read_total", "counter",
              "Events read from the event socket, by event name.");
  // Every table entry gets a sample, "other" included, so each label value appears even while its
  // count is zero.
  for (std::size_t i = 0; i < std::size(kCountedEvents); ++i)
    text.sample("callpulse_events_read_total", {{"event", kCountedEvents[i]}},
                count(c.eventsRead[i]));
  text.family("callpulse_events_relayed_total", "counter",
              "Bridge and unbridge events with an extension and a peer number, logged and "
              "broadcast to the extension's clients.")
      .sample("callpulse_events_relayed_total", {}, count(c.eventsRelayed));
  text.family("callpulse_messages_sent_total", "counter",
              "Call-state messages written to WebSocket clients, one per client.")
      .sample("callpulse_messages_sent_total", {}, count(c.messagesSent));
  text.family("callpulse_clients_connected", "gauge", "WebSocket clients connected.")
      .sample("callpulse_clients_connected", {}, std::int64_t(hub.clients));
  text.family("callpulse_extensions_followed", "gauge",
              "Extensions followed by at least one connected client.")
      .sample("callpulse_extensions_followed", {}, std::int64_t(hub.extensions));
  text.family("callpulse_clients_dropped_total", "counter",
              "WebSocket clients dropped by callpulse: a message or control frame not taken "
              "within the 2 s write deadline, or two pings left unanswered.");
  for (std::size_t i = 0; i < std::size(kDropNames); ++i)
    text.sample("callpulse_clients_dropped_total", {{"reason", kDropNames[i]}},
                count(c.clientsDropped[i]));
  text.family("callpulse_admissions_refused_total", "counter",
              "Requests for /telephony that were not upgraded, by reason.");
  for (std::size_t i = 0; i < std::size(kRefusalNames); ++i)
    text.sample("callpulse_admissions_refused_total", {{"reason", kRefusalNames[i]}},
                count(c.admissionsRefused[i]));
  text.family("callpulse_connections_awaiting_request", "gauge",
              "Connections to the WebSocket port that have not yet completed their TLS "
              "handshake and sent a whole request.")
      .sample("callpulse_connections_awaiting_request", {}, c.awaitingRequest.load());
  text.family("callpulse_connections_closed_early_total", "counter",
              "Connections to the WebSocket port closed before they sent a whole request: "
              "handshake_deadline (not whole in time), handshake_limit (too many at once).");
  for (std::size_t i = 0; i < std::size(kEarlyCloseNames); ++i)
    text.sample("callpulse_connections_closed_early_total", {{"reason", kEarlyCloseNames[i]}},
                count(c.closedEarly[i]));
  return text.take();
}

// eventSocketUp is tested first, so a stalled flag left set while up still reads "up". With
// neither flag set, the socket reads "down".
std::string statusLine(const RelayCounters& c, HubTotals hub) {
  return counted(hub.clients, "client", "clients") + " on " +
         counted(hub.extensions, "extension", "extensions") + "; " +
         counted(c.eventsRelayed.load(), "event", "events") + " relayed; event socket " +
         (c.eventSocketUp        ? "up"
          : c.eventSocketStalled ? "stalled mid-frame"
                                 : "down");
}

// A function-local static is built once on first use and lasts until the process exits, so every
// caller gets the same counters.
RelayCounters& metrics() {
  static RelayCounters m;
  return m;
}

}  // namespace callpulse
