// The client side of the softswitch's event socket: connect, log in, subscribe, then hand
// every frame to the call event mapping until the softswitch closes the connection.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "callpulse/frame_reader.h"
#include "callpulse/settings.h"
#include "callpulse/ws_hub.h"

namespace callpulse {

inline constexpr std::string_view kEslHost = "127.0.0.1";
inline constexpr unsigned short kEslPort = 8021;
inline constexpr std::string_view kSubscribeCommand =
    "event plain CHANNEL_BRIDGE CHANNEL_UNBRIDGE CHANNEL_HANGUP_COMPLETE\n\n";

// "auth <password>\n\n"
std::string loginCommand(std::string_view password);

// The softswitch's refusal in a reply, as its text: "-ERR invalid" from Reply-Text, or the
// body of a text/rude-rejection (sent to a client its access list refuses); nothing when the
// reply accepts.
std::optional<std::string> refusalOf(const FrameRead& reply);

// A frame that has begun and stays incomplete this long is shown as a stall (status line,
// the up gauge at 0) while the loop waits on for the rest.
inline constexpr std::chrono::seconds kStallShownAfter{1};

struct EventSocketOptions {
  std::string password;
  // A frame begun but not whole within this time ends the connection as lost.
  std::chrono::milliseconds frameDeadline = std::chrono::seconds(30);
  unsigned short port = kEslPort;
};

// What the daemon around the event loop hears from it; every hook is optional and runs on
// the loop's thread.
struct EventLoopHooks {
  // Once the subscription's reply has been read.
  std::function<void()> subscribed;
  // On every read from the event socket and, while it waits for one, every `tickEvery`: a
  // call proves the loop is not stuck.
  std::function<void()> tick;
  std::chrono::milliseconds tickEvery{1000};
};

// Runs the connection from connect to close on the calling thread. Returns the process's
// exit status: 1 when the event socket cannot be reached or refuses the login or the
// subscription, 0 once the connection is lost (closed, or a frame stalled past its
// deadline).
int runEventSocket(const EventSocketOptions& options, WsHub& hub, const EventLoopHooks& hooks = {});

}  // namespace callpulse
