// The client side of the softswitch's event socket: connect, log in, subscribe, then hand
// every frame to the call event mapping until the softswitch closes the connection.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "callpulse/settings.h"
#include "callpulse/ws_hub.h"

namespace callpulse {

inline constexpr std::string_view kEslHost = "127.0.0.1";
inline constexpr unsigned short kEslPort = 8021;
inline constexpr std::string_view kSubscribeCommand =
    "event plain CHANNEL_BRIDGE CHANNEL_UNBRIDGE CHANNEL_HANGUP_COMPLETE\n\n";

// "auth <password>\n\n"
std::string loginCommand(std::string_view password);

// Runs the connection from connect to close on the calling thread, calling `beforeWait`
// (if set) each time before it blocks for input from the event socket. Returns the
// process's exit status: 1 when the event socket cannot be reached, 0 once it has closed.
int runEventSocket(const std::string& password, WsHub& hub,
                   const std::function<void()>& beforeWait = {}, unsigned short port = kEslPort);

}  // namespace callpulse
