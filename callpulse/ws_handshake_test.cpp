/*
 * Checks the handshake functions three ways: key validation against a table of valid and malformed
 * keys, the accept key and full 101 answer against the protocol's published example, and the
 * refusals of checkHandshake with their status codes. Each refused request differs from one
 * accepted request in a single field.
 */
#include "callpulse/ws_handshake.h"

#include <gtest/gtest.h>

namespace callpulse {
namespace {

TEST(WebSocketKey, SixteenBytesInBase64Only) {
  struct Case {
    std::string_view key;
    bool valid;
  };
  // The second valid key ends in "+/", so both Base64 digits outside letters and numbers are shown
  // to be accepted, not only the alphanumeric ones.
  const Case cases[] = {
      {"dGhlIHNhbXBsZSBub25jZQ==", true},
      {"AAAAAAAAAAAAAAAAAAAA+/==", true},
      {"dGhlIHNhbXBsZSBub25jZQ", false},    // padding missing
      {"dGhlIHNhbXBsZSBub25jZQ=", false},   // half the padding
      {"dGhlIHNhbXBsZSBub25jZSE=", false},  // 17 bytes
      {"dGhlIHNhbXBsZSBub25j", false},      // 15 bytes
      {"dGhlIHNhbXBsZSBub25j*Q==", false},  // not Base64
      {"", false},
  };
  for (const auto& c : cases) {
    // The trace names the key, so a failing row of the table can be told from the others.
    SCOPED_TRACE(c.key);
    EXPECT_EQ(isWebSocketKey(c.key), c.valid);
  }
}

TEST(AcceptKey, MatchesTheProtocolsExample) {
  // RFC 6455, section 1.3.
  EXPECT_EQ(acceptKey("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  // The answer is compared byte for byte, so this test fixes the order of the header lines and the
  // CRLF endings.
  EXPECT_EQ(switchingProtocolsAnswer("dGhlIHNhbXBsZSBub25jZQ==", "bearer-t"),
            "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n"
            "Sec-WebSocket-Protocol: bearer-t\r\n\r\n");
}

TEST(CheckHandshake, RefusalsAndTheirStatus) {
  const HandshakeRequest good{.method = "GET",
                              .version = 11,
                              .upgrade = "websocket",
                              .connection = "keep-alive, Upgrade",
                              .key = "dGhlIHNhbXBsZSBub25jZQ==",
                              .wsVersion = "13"};
  EXPECT_FALSE(checkHandshake(good));
  // Case is ignored in both headers, and a Connection value of "upgrade" alone is accepted as well
  // as a longer list.
  HandshakeRequest mixedCase = good;
  mixedCase.upgrade = "WebSocket";
  mixedCase.connection = "upgrade";
  EXPECT_FALSE(checkHandshake(mixedCase));

  struct Case {
    const char* name;
    HandshakeRequest req;
    int status;
  };
  // Each case starts from a copy of `good` and changes one field, so its refusal can only come
  // from that field.
  auto with = [&](auto change) {
    HandshakeRequest r = good;
    change(r);
    return r;
  };
  const Case cases[] = {
      {"POST", with([](auto& r) { r.method = "POST"; }), 400},
      {"HTTP/1.0", with([](auto& r) { r.version = 10; }), 400},
      {"no Upgrade", with([](auto& r) { r.upgrade.reset(); }), 400},
      {"Upgrade h2c", with([](auto& r) { r.upgrade = "h2c"; }), 400},
      {"no Connection upgrade", with([](auto& r) { r.connection = "keep-alive"; }), 400},
      {"no key", with([](auto& r) { r.key.reset(); }), 400},
      {"short key", with([](auto& r) { r.key = "c2hvcnQ="; }), 400},
      {"version 8", with([](auto& r) { r.wsVersion = "8"; }), 426},
      {"no version", with([](auto& r) { r.wsVersion.reset(); }), 426},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto refusal = checkHandshake(c.req);
    ASSERT_TRUE(refusal);
    EXPECT_EQ(refusal->status, c.status);
    EXPECT_FALSE(refusal->body.empty());
  }
}

}  // namespace
}  // namespace callpulse
