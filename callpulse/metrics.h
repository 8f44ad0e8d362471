// callpulse's Prometheus metrics and the status line systemd shows. Counted by the event
// loop and the endpoint, read by the metrics listener; no token and no event body is ever
// part of them, and event names outside the subscription are counted as "other".
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "callpulse/ws_hub.h"

namespace callpulse {

// The event names we subscribe to, then "other": a label never takes a value from the wire.
inline constexpr std::string_view kCountedEvents[] = {"CHANNEL_BRIDGE", "CHANNEL_UNBRIDGE",
                                                      "CHANNEL_HANGUP_COMPLETE", "other"};

// Why a request for /telephony was not upgraded.
enum class Refusal { MissingExt, Unauthorized, BadHandshake };
inline constexpr std::string_view kRefusalNames[] = {"missing_ext", "unauthorized",
                                                     "bad_handshake"};

// Why the relay dropped a client.
enum class Drop { WriteDeadline, MissedPings };
inline constexpr std::string_view kDropNames[] = {"write_deadline", "missed_pings"};

// Why a connection to the WebSocket port was closed before it sent a whole request.
enum class EarlyClose { HandshakeDeadline, HandshakeLimit };
inline constexpr std::string_view kEarlyCloseNames[] = {"handshake_deadline", "handshake_limit"};

struct RelayCounters {
  // Subscribed and not waiting on a stalled frame.
  std::atomic<bool> eventSocketUp{false};
  // Subscribed, but a frame has begun and not come whole for a while (kStallShownAfter).
  std::atomic<bool> eventSocketStalled{false};
  std::atomic<std::uint64_t> eventsRead[std::size(kCountedEvents)]{};
  // Bridge and unbridge events with an extension and a peer: logged and broadcast.
  std::atomic<std::uint64_t> eventsRelayed{0};
  // Messages written to a client whole, one per client of a broadcast.
  std::atomic<std::uint64_t> messagesSent{0};
  std::atomic<std::uint64_t> clientsDropped[std::size(kDropNames)]{};
  std::atomic<std::uint64_t> admissionsRefused[std::size(kRefusalNames)]{};
  std::atomic<std::uint64_t> closedEarly[std::size(kEarlyCloseNames)]{};
  // Connections to the WebSocket port that have not yet sent a whole request.
  std::atomic<std::int64_t> awaitingRequest{0};

  // Counts a frame with an "Event-Name" header.
  void eventRead(std::string_view name);
  void dropped(Drop why) { ++clientsDropped[static_cast<std::size_t>(why)]; }
  void refused(Refusal why) { ++admissionsRefused[static_cast<std::size_t>(why)]; }
  void closedBeforeRequest(EarlyClose why) { ++closedEarly[static_cast<std::size_t>(why)]; }
};

// The Prometheus text exposition format (version 0.0.4).
std::string metricsExposition(const RelayCounters& counters, HubTotals hub);

// "14 clients on 9 extensions; 2,318 events relayed; event socket up" (or "down", or
// "stalled mid-frame")
std::string statusLine(const RelayCounters& counters, HubTotals hub);

// The process's one set of counters.
RelayCounters& metrics();

}  // namespace callpulse
