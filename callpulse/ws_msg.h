// The call-state message pushed to WebSocket clients, and its JSON text.
#pragma once

#include <string>
#include <string_view>

namespace callpulse {

struct WsMsg {
  std::string event;      // "call_state"
  std::string state;      // "BRIDGED" or "DISCONNECTED"
  std::string extension;  // the extension the message is for
  std::string peer;       // the other party's number
  std::string direction;  // "OUTBOUND"
};

// {"event":"...","state":"...","extension":"...","peer_number":"...","direction":"..."}
// with no white space. Strings use JSON escaping, with <, > and & written as \u003c,
// \u003e and \u0026 so that the text is safe to embed in HTML, and every byte that is not
// part of valid UTF-8 written as \ufffd.
std::string encodeWsMsg(const WsMsg& msg);

// One JSON string literal, quotes included, escaped as above.
std::string jsonString(std::string_view text);

}  // namespace callpulse
