/*
 * Exercises encodeFrame and decodeFrame through the public interface only. Decoding is checked for
 * escapes that depend on the version, heart-beats, NUL bytes inside bodies, input split at every
 * byte, the kind and text of each error, and the `searched` carry-over across partial reads.
 * Encoding is checked for escaping, the added content-length, and a round trip back through decode
 * in all three versions.
 */
#include "brokerdrain/stomp/frame.h"

#include <gtest/gtest.h>

namespace brokerdrain::stomp {
namespace {

using namespace std::string_literals;

// A 1 MiB limit that no frame here comes near; the cases that test the size errors pass their own
// smaller limit instead.
constexpr std::size_t kMax = 1 << 20;

// The wire starts with two heart-beats (LF, then CR LF) and ends its command line with CR LF.
// content-length 3 keeps the NUL inside "a\0b" as part of the body, and the second message-id
// header is dropped.
TEST(FrameDecode, MessageWithEscapedHeadersAndNulInBody) {
  std::string wire =
      "\n\r\nMESSAGE\r\ndestination:/queue/a\\cb\nmessage-id:x\\\\y\\nz\\rw\ncontent-length:3\n"
      "message-id:second\n\na\0b\0\n"s;
  auto d = decodeFrame(wire, Version::V1_2, kMax);
  ASSERT_TRUE(d.has_value()) << d.error().message;
  ASSERT_TRUE(d->frame);
  EXPECT_EQ(d->frame->command, "MESSAGE");
  EXPECT_EQ(*d->frame->header("destination"), "/queue/a:b");
  EXPECT_EQ(*d->frame->header("message-id"), "x\\y\nz\rw");  // the first of repeated headers
  EXPECT_EQ(d->frame->body, "a\0b"s);
  // The NUL that ends the frame is counted, but the final "\n" is not: it is left for the next
  // call to read as a heart-beat.
  EXPECT_EQ(d->consumed, wire.size() - 1);  // the trailing EOL is the next heart-beat
}

// The same `\c` is kept literally in 1.0 and unescaped in 1.1 and 1.2. `\r` is refused in 1.1. A
// CONNECTED frame keeps its headers raw even in 1.2.
TEST(FrameDecode, EscapesFollowTheVersionAndSpareConnected) {
  auto v10 = decodeFrame("MESSAGE\nk:a\\cb\n\n\0"s, Version::V1_0, kMax);
  ASSERT_TRUE(v10 && v10->frame);
  EXPECT_EQ(*v10->frame->header("k"), "a\\cb");
  // \r is defined only from 1.2 on.
  EXPECT_FALSE(decodeFrame("MESSAGE\nk:a\\rb\n\n\0"s, Version::V1_1, kMax).has_value());
  auto connected = decodeFrame("CONNECTED\nsession:a\\cb\n\n\0"s, Version::V1_2, kMax);
  ASSERT_TRUE(connected && connected->frame);
  EXPECT_EQ(*connected->frame->header("session"), "a\\cb");
}

// The four NUL bytes of the body only decode correctly if content-length is used rather than the
// first NUL. The "\n" between the two frames is a heart-beat.
TEST(FrameDecode, SplitAtEveryByteGivesTheSameFrames) {
  std::string wire = "\nMESSAGE\nsubscription:s-1\ncontent-length:4\n\n\0\0\0\0\0\n"s +
                     "RECEIPT\nreceipt-id:r\n\n\0"s;
  // Every cut from 0 to the whole length is tried, so the split falls inside the command, a
  // header, the body and the heart-beat in turn.
  for (std::size_t cut = 0; cut <= wire.size(); ++cut) {
    SCOPED_TRACE(cut);
    std::string buf;
    std::vector<Frame> got;
    auto feed = [&](std::string_view part) {
      buf += part;
      // One read can hold several frames, so decoding repeats until no whole frame is left.
      for (;;) {
        auto d = decodeFrame(buf, Version::V1_2, kMax);
        ASSERT_TRUE(d.has_value()) << d.error().message;
        // This is erased before the frame check because leading heart-beats are consumed even when
        // no frame comes out.
        buf.erase(0, d->consumed);
        if (!d->frame) break;
        got.push_back(*d->frame);
      }
    };
    feed(std::string_view(wire).substr(0, cut));
    feed(std::string_view(wire).substr(cut));
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].body, "\0\0\0\0"s);
    EXPECT_EQ(got[1].command, "RECEIPT");
    // An empty buffer shows that the heart-beat and both NUL terminators were all consumed.
    EXPECT_TRUE(buf.empty());
  }
}

// The input holds three heart-beats: LF, CR LF and LF, which make 4 bytes in total.
TEST(FrameDecode, HeartBeatsAloneAreConsumedWithoutAFrame) {
  auto d = decodeFrame("\n\r\n\n", Version::V1_2, kMax);
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->consumed, 4u);
  EXPECT_FALSE(d->frame);
}

TEST(FrameDecode, BadInputIsAnErrorOfItsKind) {
  struct Case {
    const char* name;
    std::string wire;
    std::size_t max;
    FrameError kind;
  };
  // For the size cases, the first has no NUL past the 8-byte limit and the second no blank line.
  // The third declares 99 body bytes against a limit of 40 before any body arrives. The fourth is
  // a complete 20-byte frame over 12.
  const Case cases[] = {
      {"lower-case command", "message\n\n\0"s, kMax, FrameError::Malformed},
      {"lone CR before the command", "\r\r\nMESSAGE\n\n\0"s, kMax, FrameError::Malformed},
      {"header without colon", "MESSAGE\nnocolon\n\n\0"s, kMax, FrameError::Malformed},
      {"bad content-length", "MESSAGE\ncontent-length:x1\n\nab\0"s, kMax, FrameError::Malformed},
      {"body longer than content-length", "MESSAGE\ncontent-length:1\n\nab\0"s, kMax,
       FrameError::Malformed},
      {"undefined escape", "MESSAGE\nk:\\t\n\n\0"s, kMax, FrameError::Malformed},
      {"frame too large", "MESSAGE\n\n0123456789"s, 8, FrameError::TooLarge},
      {"header section too large", "MESSAGE\nk:0123456789"s, 8, FrameError::TooLarge},
      {"declared length too large", "MESSAGE\ncontent-length:99\n\n"s, 40, FrameError::TooLarge},
      {"body too large", "MESSAGE\n\n0123456789\0"s, 12, FrameError::TooLarge},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = decodeFrame(c.wire, Version::V1_2, c.max);
    ASSERT_FALSE(d.has_value());
    EXPECT_TRUE(d.error().is(c.kind)) << d.error().message;
  }
}

TEST(FrameDecode, ErrorsTellWhatIsWrong) {
  struct Case {
    std::string wire;
    std::size_t max;
    const char* text;
  };
  // The value 126 is the 27 bytes up to the body plus the 99 declared bytes. The value 19 is the
  // 9-byte head plus ten digits, and it is the same whether the NUL has arrived or not. "byte 1"
  // is the position of the backslash in the value "a\t".
  const Case cases[] = {
      {"MESSAGE\ncontent-length:99\n\n"s, 40, "frame too large: at least 126 bytes"},
      {"MESSAGE\n\n0123456789"s, 8, "frame too large: at least 19 bytes"},
      {"MESSAGE\n\n0123456789\0"s, 12, "frame too large: at least 19 bytes"},
      {"message\n\n\0"s, kMax, "malformed frame: bad command"},
      {"\r\r\nMESSAGE\n\n\0"s, kMax, "malformed frame: empty command"},
      {"MESSAGE\nnocolon\n\n\0"s, kMax, "malformed frame: header without colon"},
      {"MESSAGE\ncontent-length:\n\n\0"s, kMax, "malformed frame: bad content-length"},
      {"MESSAGE\ncontent-length:1\n\nab\0"s, kMax, "malformed frame: body not ended by NUL"},
      {"MESSAGE\nk:a\\t\n\n\0"s, kMax, "undefined escape sequence in header at byte 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto d = decodeFrame(c.wire, Version::V1_2, c.max);
    ASSERT_FALSE(d.has_value());
    EXPECT_EQ(d.error().message, c.text);
  }
}

// A body without content-length arrives read by read: each call searches only the new
// bytes for its NUL, and the frame comes out whole.
TEST(FrameDecode, BodyWithoutLengthIsSearchedOnlyOnce) {
  // The head is 24 bytes, so the whole wire is 10025 bytes with the NUL as its last byte.
  const std::string wire = "MESSAGE\ndestination:/q\n\n"s + std::string(10000, 'x') + "\0"s;
  std::size_t searched = 0;
  // A step of 997 gives prefixes of 1, 998, … up to 9971 bytes. None of them reaches the NUL, and
  // the first few end inside the headers.
  for (std::size_t have = 1; have < wire.size(); have += 997) {
    auto d = decodeFrame(std::string_view(wire).substr(0, have), Version::V1_2, kMax, searched);
    ASSERT_TRUE(d && !d->frame);
    // `searched` never moves backwards when a longer prefix is passed in.
    EXPECT_GE(d->searched, searched);
    searched = d->searched;
  }
  // The last prefix has already scanned most of the body, so the final call only has to scan the
  // remaining bytes.
  EXPECT_GT(searched, 9000u);
  auto d = decodeFrame(wire, Version::V1_2, kMax, searched);
  ASSERT_TRUE(d && d->frame);
  EXPECT_EQ(d->frame->body, std::string(10000, 'x'));
  EXPECT_EQ(d->consumed, wire.size());
}

TEST(FrameEncode, EscapesHeadersExceptInConnectAndAddsContentLength) {
  // The body "x\0y" is 3 bytes, which is why the encoder appends content-length:3 after the
  // caller's destination header.
  Frame send{"SEND", {{"destination", "/queue/a:b\n"}}, "x\0y"s};
  EXPECT_EQ(encodeFrame(send, Version::V1_2),
            "SEND\ndestination:/queue/a\\cb\\n\ncontent-length:3\n\nx\0y\0"s);
  // The colon in "a:b" is left unescaped because CONNECT headers are raw. With this empty body, no
  // content-length line is written.
  Frame connect{"CONNECT", {{"login", "a:b"}, {"accept-version", "1.0,1.1,1.2"}}, ""};
  EXPECT_EQ(encodeFrame(connect, Version::V1_2),
            "CONNECT\nlogin:a:b\naccept-version:1.0,1.1,1.2\n\n\0"s);
}

TEST(FrameEncode, RoundTripsThroughDecode) {
  for (Version v : {Version::V1_0, Version::V1_1, Version::V1_2}) {
    // The 1.2 name holds a backslash, a colon and a CR. 1.1 drops the CR because `\r` is undefined
    // there, and 1.0 uses plain text. Only the first header and the body are compared.
    Frame f{"MESSAGE", {{"k\\:\r", "v\n\\c"}, {"destination", "/queue/q"}}, "body\0more"s};
    if (v == Version::V1_0) f.headers[0] = {"k", "v"};  // 1.0 cannot carry these bytes
    if (v == Version::V1_1) f.headers[0] = {"k\\:", "v\n\\c"};
    auto d = decodeFrame(encodeFrame(f, v), v, kMax);
    ASSERT_TRUE(d && d->frame);
    EXPECT_EQ(d->frame->headers[0], f.headers[0]);
    EXPECT_EQ(d->frame->body, f.body);
  }
}

}  // namespace
}  // namespace brokerdrain::stomp
