/*
 * Checks an HTTP request for a WebSocket upgrade and builds the 101 answer. `checkHandshake` runs
 * its checks in a fixed order and returns the first refusal as a status and body, or nothing when
 * the request passes. `switchingProtocolsAnswer` then derives the accept value from the same
 * trimmed key and writes the response headers.
 */
#include "callpulse/ws_handshake.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cctype>

namespace callpulse {
namespace {

constexpr std::string_view kGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

// Sizes are compared first so std::equal never reads past `b`; chars are cast to unsigned char
// because passing a negative value to std::tolower is undefined.
bool equalsNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// True when the comma-separated list `value` holds `token`.
bool listHas(std::string_view value, std::string_view token) {
  // For "keep-alive, Upgrade", the first piece "keep-alive" fails, the comma is dropped, and "
  // Upgrade" is trimmed and matches case-insensitively; when no comma is left, substr takes the
  // rest.
  while (true) {
    auto comma = value.find(',');
    if (equalsNoCase(trim(value.substr(0, comma)), token)) return true;
    if (comma == std::string_view::npos) return false;
    value.remove_prefix(comma + 1);
  }
}

}  // namespace

bool isWebSocketKey(std::string_view key) {
  auto digit = [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/';
  };
  // 16 bytes in Base64 take 22 digits plus "==" padding, which makes 24 characters.
  return key.size() == 24 && key.substr(22) == "==" &&
         std::all_of(key.begin(), key.begin() + 22, digit);
}

std::optional<HandshakeRefusal> checkHandshake(const HandshakeRequest& req) {
  auto refuse = [](int status, std::string body) {
    return std::optional<HandshakeRefusal>(HandshakeRefusal{status, std::move(body)});
  };
  // The first failing check picks the status and body. Only a wrong WebSocket version gets 426;
  // every other refusal gets 400.
  if (req.method != "GET" || req.version < 11)
    return refuse(400, "a WebSocket handshake is a GET over HTTP/1.1\n");
  if (!req.upgrade || !listHas(*req.upgrade, "websocket"))
    return refuse(400, "not a WebSocket handshake: Upgrade is not websocket\n");
  if (!req.connection || !listHas(*req.connection, "upgrade"))
    return refuse(400, "not a WebSocket handshake: Connection does not list upgrade\n");
  if (!req.key || !isWebSocketKey(trim(*req.key)))
    return refuse(400, "Sec-WebSocket-Key is not 16 bytes in Base64\n");
  if (!req.wsVersion || trim(*req.wsVersion) != "13")
    return refuse(426, "only WebSocket version 13 is spoken here\n");
  return std::nullopt;
}

std::string acceptKey(std::string_view key) {
  std::string text(key);
  text += kGuid;
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  // 20 digest bytes encode to 4 * 7 = 28 characters, and EVP_EncodeBlock also writes a terminating
  // NUL, hence the + 1. The returned count of 28 leaves that NUL out.
  unsigned char out[4 * ((SHA_DIGEST_LENGTH + 2) / 3) + 1];
  int n = EVP_EncodeBlock(out, digest, SHA_DIGEST_LENGTH);
  return std::string(reinterpret_cast<const char*>(out), static_cast<std::size_t>(n));
}

std::string switchingProtocolsAnswer(std::string_view key, std::string_view protocol) {
  std::string out =
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Accept: ";
  // The key is trimmed here just as `checkHandshake` trimmed it, so the accept value is derived
  // from the key that was validated.
  out += acceptKey(trim(key));
  out += "\r\nSec-WebSocket-Protocol: ";
  out += protocol;
  out += "\r\n\r\n";
  return out;
}

}  // namespace callpulse
