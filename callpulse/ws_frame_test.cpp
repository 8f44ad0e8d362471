/*
 * Exercises the frame code by round-tripping byte streams: the server encoders are checked byte
 * for byte, and the client reader is fed masked frames built by `clientFrame`. Each reader test
 * feeds the same stream in pieces of several sizes, so header fields, masking keys and UTF-8
 * characters land across piece boundaries. Reader cases check the control frames handed back, the
 * close code of a failure, how early a failure shows, and that nothing after a close is read.
 * `answerClose` is checked against frames from `encodeCloseFrame`, so the two must agree.
 */
#include "callpulse/ws_frame.h"

#include <gtest/gtest.h>

namespace callpulse {
namespace {

using namespace std::string_view_literals;
using namespace std::string_literals;

// Each length sits on a boundary where the length form changes: 126 no longer fits in 7 bits, so
// it becomes marker 0x7e plus two bytes 0x00 0x7e; 65536 overflows 16 bits and takes the 8-byte
// form.
TEST(EncodeTextFrame, HeaderTakesTheSmallestLengthForm) {
  struct Case {
    std::size_t len;
    std::string_view header;
  };
  const Case cases[] = {
      {0, "\x81\x00"sv},
      {125, "\x81\x7d"sv},
      {126, "\x81\x7e\x00\x7e"sv},
      {65535, "\x81\x7e\xff\xff"sv},
      {65536, "\x81\x7f\x00\x00\x00\x00\x00\x01\x00\x00"sv},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.len);
    std::string payload(c.len, 'x');
    // Marking both ends shows that the payload starts right after the header and is neither
    // shifted nor cut short.
    if (c.len > 1) payload.front() = '{', payload.back() = '}';
    std::string frame = encodeTextFrame(payload);
    // ASSERT rather than EXPECT, so the substrings below never run on a frame of the wrong size.
    ASSERT_EQ(frame.size(), c.header.size() + c.len);
    EXPECT_EQ(std::string_view(frame).substr(0, c.header.size()), c.header);
    EXPECT_EQ(std::string_view(frame).substr(c.header.size()), payload);
  }
}

// A client frame as a client must send it: masked with `key`, smallest length form.
std::string clientFrame(std::uint8_t first, std::string_view payload,
                        std::string_view key = "\x01\x02\x03\x04"sv) {
  // The MASK bit 0x80 is ORed into the second byte in every length form, because the reader
  // refuses any frame without it.
  std::string out(1, static_cast<char>(first));
  if (payload.size() <= 125) {
    out += static_cast<char>(0x80 | payload.size());
  } else if (payload.size() <= 0xFFFF) {
    out += static_cast<char>(0x80 | 126);
    out += static_cast<char>(payload.size() >> 8);
    out += static_cast<char>(payload.size() & 0xFF);
  } else {
    out += static_cast<char>(0x80 | 127);
    for (int shift = 56; shift >= 0; shift -= 8)
      out += static_cast<char>((std::uint64_t(payload.size()) >> shift) & 0xFF);
  }
  // The key follows the length, and payload byte i is XORed with key[i % 4], matching how the
  // reader unmasks.
  out += key;
  for (std::size_t i = 0; i < payload.size(); ++i)
    out += static_cast<char>(payload[i] ^ key[i % 4]);
  return out;
}

// The 70000-byte binary piece needs the 8-byte length form, and a ping arrives between two
// fragments of one message; only the three control frames come back, in order.
TEST(ClientFrameReader, SkipsDataAndHandsBackControlFramesWhateverTheCuts) {
  std::string stream = clientFrame(0x81, "hello") +                  // text
                       clientFrame(0x02, std::string(70000, 'b')) +  // binary, first piece
                       clientFrame(0x89, "ping!") +                  // ping between pieces
                       clientFrame(0x80, "end") +                    // continuation, final
                       clientFrame(0x8A, "") +                       // empty pong
                       clientFrame(0x88,
                                   "\x03\xe8"
                                   "bye"sv);  // close 1000
  const std::vector<std::pair<Opcode, std::string>> want = {{Opcode::Ping, "ping!"},
                                                            {Opcode::Pong, ""},
                                                            {Opcode::Close,
                                                             "\x03\xe8"
                                                             "bye"}};
  // A 1-byte cut splits every header field and key, a 3-byte cut stays out of step with the 4-byte
  // key, and the full size feeds everything in one call.
  for (std::size_t cut : {std::size_t(1), std::size_t(3), std::size_t(4096), stream.size()}) {
    SCOPED_TRACE(cut);
    ClientFrameReader reader;
    std::vector<ControlFrame> got;
    for (std::size_t at = 0; at < stream.size(); at += cut)
      ASSERT_TRUE(reader.feed(std::string_view(stream).substr(at, cut), got));
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
      EXPECT_EQ(got[i].opcode, want[i].first);
      EXPECT_EQ(got[i].payload, want[i].second);
    }
  }
}

// Each stream is fed whole in one call, and every case must fail with 1002, not 1007.
TEST(ClientFrameReader, RefusesWhatTheProtocolForbids) {
  struct Case {
    const char* name;
    std::string bytes;
  };
  // The second byte 0x02 lacks the MASK bit, so the reader refuses it as soon as that byte is in.
  std::string unmasked = "\x81\x02hi";
  // 0xC1 sets a reserved bit, opcode 3 is unassigned, 0x09 is a ping without FIN, 126 bytes
  // exceeds the 125 a control frame may carry, 0x80 continues a message that never began, and 0x81
  // starts a new message while an unfinished one is open; the last frame's 8 length bytes begin
  // with 0x80.
  const Case cases[] = {
      {"unmasked", unmasked},
      {"reserved bit", clientFrame(0xC1, "x")},
      {"reserved opcode", clientFrame(0x83, "x")},
      {"fragmented ping", clientFrame(0x09, "x")},
      {"ping over 125 bytes", clientFrame(0x89, std::string(126, 'p'))},
      {"continuation first", clientFrame(0x80, "x")},
      {"new message inside a fragmented one", clientFrame(0x01, "a") + clientFrame(0x81, "b")},
      {"length with its top bit set", "\x82\xff\x80\0\0\0\0\0\0\0\1\2\3\4"s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClientFrameReader reader;
    std::vector<ControlFrame> got;
    auto ok = reader.feed(c.bytes, got);
    ASSERT_FALSE(ok);
    EXPECT_EQ(ok.error(), kCloseProtocolError);
  }
}

// A close payload: the code in two bytes, then the reason.
std::string closePayload(std::uint16_t code, std::string_view reason = {}) {
  // The code goes first and big-endian, as `answerClose` reads it: 1000 becomes 0x03 0xE8.
  std::string out{static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
  return out.append(reason);
}

TEST(AnswerClose, EchoesValidCodesAndRefusesTheRest) {
  const std::string empty = encodeControlFrame(Opcode::Close);
  const std::string protocolError = encodeCloseFrame(1002);
  const std::string invalidText = encodeCloseFrame(1007);
  struct Case {
    std::string payload;
    std::string answer;
  };
  // 2 code bytes plus a 123-byte reason make 125, the most a control frame holds. The 4999 case
  // pairs a valid code with a bad reason, so the code is checked first and the reason decides the
  // answer.
  std::vector<Case> cases = {
      {"", empty},
      {"\x03"s, protocolError},  // one byte: half a code
      {closePayload(1000, "bye"), encodeCloseFrame(1000)},
      {closePayload(1000, std::string(123, 'r')), encodeCloseFrame(1000)},
      {closePayload(1000, "\xce\xba\xe1\xbd\xb9\xcf\x83\xce\xbc\xce\xb5"), encodeCloseFrame(1000)},
      {closePayload(1000, "\xce\xba\xe1\xbd\xb9\xcf\x83\xce\xbc\xce\xb5\xed\xa0\x80"), invalidText},
      {closePayload(1000, "\xce"), invalidText},  // cut inside a character
      {closePayload(4999, "\xff"), invalidText},
  };
  // The accepted codes include both ends of each allowed range, so an off-by-one bound in
  // `isValidCloseCode` would show here.
  for (int code : {1000, 1001, 1002, 1003, 1007, 1008, 1009, 1010, 1011, 1012, 1013, 1014, 3000,
                   3999, 4000, 4999})
    cases.push_back({closePayload(static_cast<std::uint16_t>(code)),
                     encodeCloseFrame(static_cast<std::uint16_t>(code))});
  // Refused codes sit just outside each range, on the reserved ones, and inside the unassigned
  // 1016-2999 gap.
  for (int code : {0, 999, 1004, 1005, 1006, 1015, 1016, 1100, 2000, 2999, 5000, 65535})
    cases.push_back({closePayload(static_cast<std::uint16_t>(code)), protocolError});
  for (const auto& c : cases) {
    // Payloads hold raw bytes, so the trace prints them escaped.
    SCOPED_TRACE(testing::PrintToString(c.payload));
    EXPECT_EQ(answerClose(c.payload), c.answer);
  }
}

// Text messages, whole and in fragments (with a ping between them), cut anywhere: valid
// UTF-8 passes, invalid fails with 1007 as soon as the bad byte is in.
TEST(ClientFrameReader, ChecksTextIsUtf8AcrossFragmentsAndCuts) {
  const std::string kosme = "\xce\xba\xe1\xbd\xb9\xcf\x83\xce\xbc\xce\xb5";
  struct Case {
    const char* name;
    // Each fragment becomes one frame of the same text message, in order.
    std::vector<std::string> fragments;  // one text message
    bool valid;
  };
  // Valid cases split characters across fragments and cover the lowest and highest allowed values;
  // invalid ones cover every rule of `Utf8Checker`, including those that only fail when the check
  // spans fragments.
  const Case cases[] = {
      {"empty", {""}, true},
      {"ascii and greek", {"hello " + kosme}, true},
      {"empty fragments", {"", "", ""}, true},
      {"greek cut inside a character", {"\xce", "\xba\xe1\xbd", "\xb9" + kosme.substr(5)}, true},
      {"one character a fragment", {"\xf0", "\x90", "\x80", "\x80"}, true},
      {"limits U+007F U+07FF U+FFFF U+10FFFF", {"\x7f\xdf\xbf\xef\xbf\xbf\xf4\x8f\xbf\xbf"}, true},
      {"U+D7FF U+E000 U+FFFD", {"\xed\x9f\xbf\xee\x80\x80\xef\xbf\xbd"}, true},
      {"binary is not text", {}, true},
      {"lone continuation", {kosme + "\x80"}, false},
      {"surrogate", {"\xed\xa0\x80"}, false},
      {"surrogate split across fragments", {"ok\xed", "\xa0\x80"}, false},
      {"past U+10FFFF split", {"\xf4", "\x90\x80\x80"}, false},
      {"overlong slash", {"\xc0\xaf"}, false},
      {"overlong three bytes", {"\xe0\x80\xaf"}, false},
      {"overlong four bytes", {"\xf0\x8f\xbf\xbf"}, false},
      {"F5 and up", {"\xf5\x80\x80\x80"}, false},
      {"FE", {"\xfe"}, false},
      {"message ends inside a character", {"ok\xe1\xbd"}, false},
      {"last fragment ends inside a character", {"ok", "\xf0\x90\x80"}, false},
      {"long, bad at the end", {std::string(70000, 'a') + "\xff"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string stream;
    // With no fragments, the stream is one binary frame whose bytes would fail as text, so it
    // shows that binary payloads are never checked.
    if (c.fragments.empty()) stream = clientFrame(0x82, "\xff\xfe\xed\xa0\x80");
    for (std::size_t i = 0; i < c.fragments.size(); ++i) {
      bool first = i == 0, last = i + 1 == c.fragments.size();
      // The first frame carries the text opcode and later ones continuation 0; only the last sets
      // FIN, so a single fragment becomes 0x81.
      stream += clientFrame((last ? 0x80 : 0x00) | (first ? 0x01 : 0x00), c.fragments[i]);
      // A ping between fragments must not reset or disturb the text check that carries across
      // them.
      if (!last) stream += clientFrame(0x89, "between");
    }
    for (std::size_t cut : {std::size_t(1), std::size_t(7), stream.size()}) {
      SCOPED_TRACE(cut);
      ClientFrameReader reader;
      std::vector<ControlFrame> got;
      std::expected<void, std::uint16_t> ok;
      // Feeding stops at the first failure, since nothing may be fed to a reader after it fails.
      for (std::size_t at = 0; at < stream.size() && ok; at += cut)
        ok = reader.feed(std::string_view(stream).substr(at, cut), got);
      EXPECT_EQ(ok.has_value(), c.valid);
      if (!ok) {
        EXPECT_EQ(ok.error(), kCloseInvalidPayload);
      }
    }
  }
}

// The frame has a 103-byte payload, but only 10 bytes are fed: 2 header, 4 key and 4 payload
// bytes, with 0xF8 third among them. That byte can never lead a sequence, so the failure shows
// before the frame's rest arrives.
TEST(ClientFrameReader, FailsOnBadTextBeforeTheMessageEnds) {
  // Only the first fragment has come, and the rest of its own frame is still missing.
  std::string frame = clientFrame(0x01, "\xce\xba\xf8" + std::string(100, 'a'));
  ClientFrameReader reader;
  std::vector<ControlFrame> got;
  auto ok = reader.feed(std::string_view(frame).substr(0, 10), got);
  ASSERT_FALSE(ok);
  EXPECT_EQ(ok.error(), kCloseInvalidPayload);
}

// The trailing 0x83 frame is unmasked with a reserved opcode and would fail if read. The ping
// before it and the later feed are skipped too, so only the close comes back.
TEST(ClientFrameReader, IgnoresWhatFollowsAClose) {
  std::string stream = clientFrame(0x88, closePayload(1000)) + clientFrame(0x89, "late") +
                       "\x83\x00"s;  // a ping, then a frame that would fail
  ClientFrameReader reader;
  std::vector<ControlFrame> got;
  ASSERT_TRUE(reader.feed(stream, got));
  ASSERT_TRUE(reader.feed(clientFrame(0x89, "later"), got));
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].opcode, Opcode::Close);
}

// Server frames carry no MASK bit (0x03, not 0x83), a 200-byte ping is cut to 125, and 1002 is
// sent big-endian as 0x03 0xEA.
TEST(EncodeControlFrame, UnmaskedAndCut) {
  EXPECT_EQ(encodeControlFrame(Opcode::Pong, "abc"),
            "\x8a\x03"
            "abc"s);
  EXPECT_EQ(encodeControlFrame(Opcode::Ping, std::string(200, 'x')).size(), 2u + 125u);
  EXPECT_EQ(encodeCloseFrame(1002), "\x88\x02\x03\xea"s);
}

}  // namespace
}  // namespace callpulse
