// From softswitch call events to call-state messages for the WebSocket clients.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "callpulse/frame_reader.h"
#include "callpulse/ws_hub.h"

namespace callpulse {

// The first of `texts` that is not empty, or the empty text.
std::string firstNonEmpty(std::initializer_list<std::string_view> texts);

// Looks at one frame: a bridge or unbridge event with both an extension and a peer number
// is logged and broadcast to the clients of the extension; anything else is ignored.
void handleCallEvent(const Frame& frame, WsHub& hub);

}  // namespace callpulse
