// The client side of the softswitch's event socket: connect, log in, subscribe, then hand
// every frame to the call event mapping until the softswitch closes the connection.
#pragma once

#include <chrono>
#include <functional>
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

// True when the login reply refuses the password ("Reply-Text: -ERR invalid").
bool loginRefused(const Frame& reply);

// What the daemon around the event loop hears from it; every hook is optional and runs on
// the loop's thread.
struct EventLoopHooks {
  // Each time before the loop blocks for input from the event socket.
  std::function<void()> beforeWait;
  // Once the subscription's reply has been read.
  std::function<void()> subscribed;
  // On every read from the event socket and, while it waits for one, every `tickEvery`: a
  // call proves the loop is not stuck.
  std::function<void()> tick;
  std::chrono::milliseconds tickEvery{1000};
};

// Runs the connection from connect to close on the calling thread. Returns the process's
// exit status: 1 when the event socket cannot be reached or refuses the login, 0 once it
// has closed.
int runEventSocket(const std::string& password, WsHub& hub, const EventLoopHooks& hooks = {},
                   unsigned short port = kEslPort);

}  // namespace callpulse
