/*
 * Checks that encodeWsMsg writes its keys in order with no white space, even for empty fields, and
 * that jsonString escapes each case in a table.
 */
#include "callpulse/ws_msg.h"

#include <gtest/gtest.h>

namespace callpulse {
namespace {

TEST(EncodeWsMsg, KeysInOrderWithoutWhiteSpace) {
  WsMsg m{.event = "call_state",
          .state = "BRIDGED",
          .extension = "1001",
          .peer = "5550100",
          .direction = "OUTBOUND"};
  EXPECT_EQ(encodeWsMsg(m), R"({"event":"call_state","state":"BRIDGED","extension":"1001",)"
                            R"("peer_number":"5550100","direction":"OUTBOUND"})");
  EXPECT_EQ(encodeWsMsg(WsMsg{}),
            R"({"event":"","state":"","extension":"","peer_number":"","direction":""})");
}

TEST(JsonString, Escaping) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"plain 123", R"("plain 123")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"<script>&", R"("\u003cscript\u003e\u0026")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\x01\x1f\0", 3), R"("\u0001\u001f\u0000")"},
      {"\x7f", "\"\x7f\""},
      {"caf\xc3\xa9 \xe2\x86\x94 \xf0\x9f\x93\x9e",
       "\"caf\xc3\xa9 \xe2\x86\x94 \xf0\x9f\x93\x9e\""},
      {"a\xff"
       "b",
       R"("a\ufffdb")"},
      {"\xc3", R"("\ufffd")"},                                // truncated sequence
      {"\xc0\xaf", R"("\ufffd\ufffd")"},                      // overlong
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},            // surrogate
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
      {"\xe2\x86", R"("\ufffd\ufffd")"},
  };
  for (const auto& c : cases) {
    // A failure is labelled with the expected text, which shows which case of the table failed.
    SCOPED_TRACE(c.want);
    EXPECT_EQ(jsonString(c.in), c.want);
  }
}

}  // namespace
}  // namespace callpulse
