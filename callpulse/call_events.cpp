/*
 * Maps softswitch event frames to call-state messages: handleCallEvent counts each frame's event
 * name, finds it in a fixed table of bridge and unbridge events, and for a match that carries both
 * numbers logs the row's line and broadcasts a call_state message to the extension's clients.
 */
#include "callpulse/call_events.h"

#include "callpulse/metrics.h"
#include "common/logf.h"

namespace callpulse {
namespace {

struct EventRow {
  std::string_view eventName;
  const char* logFormat;
  std::string_view state;
};

// Hang-up events are subscribed to but not mapped: a bridged call already gets its
// DISCONNECTED from the unbridge event, and a second one would confuse clients.
constexpr EventRow kEvents[] = {
    {"CHANNEL_BRIDGE", "BRIDGE %s ↔ %s\n", "BRIDGED"},
    {"CHANNEL_UNBRIDGE", "DISCONNECT %s ↔ %s\n", "DISCONNECTED"},
};

// A missing header reads as empty, the same as one that is present with no text; the view points
// into the frame, so it must not outlive it.
std::string_view header(const Frame& frame, const std::string& name) {
  auto it = frame.find(name);
  return it == frame.end() ? std::string_view() : std::string_view(it->second);
}

}  // namespace

std::string firstNonEmpty(std::initializer_list<std::string_view> texts) {
  for (auto t : texts)
    if (!t.empty()) return std::string(t);
  return {};
}

void handleCallEvent(const Frame& frame, WsHub& hub) {
  // Counted before the table lookup, so events the table does not map are counted too.
  if (auto it = frame.find("Event-Name"); it != frame.end()) metrics().eventRead(it->second);
  auto name = header(frame, "Event-Name");
  const EventRow* row = nullptr;
  // Exact, case-sensitive match: "channel_bridge" finds no row.
  for (const auto& r : kEvents)
    if (r.eventName == name) row = &r;
  if (row == nullptr) return;

  std::string ext(header(frame, "Caller-Caller-ID-Number"));
  // The effective callee number wins; when it is empty or absent, Caller-Callee-ID-Number is used.
  std::string peer = firstNonEmpty({header(frame, "variable_effective_callee_id_number"),
                                    header(frame, "Caller-Callee-ID-Number")});
  // Either number missing or empty drops the event with no log line and no broadcast.
  if (ext.empty() || peer.empty()) return;

  common::logf(row->logFormat, ext, peer);
  ++metrics().eventsRelayed;
  hub.broadcast(ext, WsMsg{.event = "call_state",
                           .state = std::string(row->state),
                           .extension = ext,
                           .peer = peer,
                           .direction = "OUTBOUND"});
}

}  // namespace callpulse
