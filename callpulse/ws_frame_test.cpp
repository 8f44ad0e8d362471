#include "callpulse/ws_frame.h"

#include <gtest/gtest.h>

namespace callpulse {
namespace {

using namespace std::string_view_literals;
using namespace std::string_literals;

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
    if (c.len > 1) payload.front() = '{', payload.back() = '}';
    std::string frame = encodeTextFrame(payload);
    ASSERT_EQ(frame.size(), c.header.size() + c.len);
    EXPECT_EQ(std::string_view(frame).substr(0, c.header.size()), c.header);
    EXPECT_EQ(std::string_view(frame).substr(c.header.size()), payload);
  }
}

// A client frame as a client must send it: masked with `key`, smallest length form.
std::string clientFrame(std::uint8_t first, std::string_view payload,
                        std::string_view key = "\x01\x02\x03\x04"sv) {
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
  out += key;
  for (std::size_t i = 0; i < payload.size(); ++i)
    out += static_cast<char>(payload[i] ^ key[i % 4]);
  return out;
}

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

TEST(ClientFrameReader, RefusesWhatTheProtocolForbids) {
  struct Case {
    const char* name;
    std::string bytes;
  };
  std::string unmasked = "\x81\x02hi";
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

TEST(EncodeControlFrame, UnmaskedAndCut) {
  EXPECT_EQ(encodeControlFrame(Opcode::Pong, "abc"),
            "\x8a\x03"
            "abc"s);
  EXPECT_EQ(encodeControlFrame(Opcode::Ping, std::string(200, 'x')).size(), 2u + 125u);
  EXPECT_EQ(encodeCloseFrame(1002), "\x88\x02\x03\xea"s);
}

}  // namespace
}  // namespace callpulse
