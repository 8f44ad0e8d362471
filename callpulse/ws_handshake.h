// The server side of the WebSocket opening handshake (RFC 6455, section 4.2), for a request
// that has already passed the extension and token checks.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace callpulse {

// What the handshake needs from the request; header values as sent (absent: nothing).
struct HandshakeRequest {
  std::string_view method;
  unsigned version = 11;  // 11 for HTTP/1.1
  std::optional<std::string_view> upgrade;
  std::optional<std::string_view> connection;
  std::optional<std::string_view> key;
  std::optional<std::string_view> wsVersion;
};

// A refused handshake: the status and the plain-text body to answer with. 426 answers
// also name the version we speak (Sec-WebSocket-Version: 13).
struct HandshakeRefusal {
  int status = 400;
  std::string body;
};

// Nothing when the request is a valid opening handshake: GET over HTTP/1.1 or later,
// "Upgrade: websocket", "Connection" listing "upgrade", version 13 and a key that is 16
// bytes in Base64 (all names and tokens compared without regard to case).
std::optional<HandshakeRefusal> checkHandshake(const HandshakeRequest& req);

// True when `key` is 16 bytes written in Base64: 22 digits of the Base64 alphabet, "==".
bool isWebSocketKey(std::string_view key);

// Sec-WebSocket-Accept for `key`: Base64 of the SHA-1 of the key and the protocol's GUID.
std::string acceptKey(std::string_view key);

// The 101 answer that completes the handshake, naming `protocol` as the subprotocol.
std::string switchingProtocolsAnswer(std::string_view key, std::string_view protocol);

}  // namespace callpulse
