#include "callpulse/frame_reader.h"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

namespace callpulse {
namespace {

// Feeds `data` in reads of at most `chunk` bytes.
ByteSource chunked(std::string data, std::size_t chunk) {
  auto pos = std::make_shared<std::size_t>(0);
  return [data = std::move(data), chunk, pos](char* buf, std::size_t len) -> std::size_t {
    std::size_t n = std::min({len, chunk, data.size() - *pos});
    std::copy_n(data.data() + *pos, n, buf);
    *pos += n;
    return n;
  };
}

std::vector<Frame> readAll(const std::string& stream, std::size_t chunk,
                           std::size_t bufferSize = 4096) {
  BufferedReader reader(chunked(stream, chunk), bufferSize);
  std::vector<Frame> frames;
  while (auto f = readFrame(reader)) frames.push_back(std::move(*f));
  return frames;
}

TEST(ReadFrame, HeaderLinesAsTheyArrive) {
  struct Case {
    const char* name;
    std::string stream;
    Frame want;
  };
  const Case cases[] = {
      {"plain",
       "Event-Name: CHANNEL_BRIDGE\nA: 1\n\n",
       {{"Event-Name", "CHANNEL_BRIDGE"}, {"A", "1"}}},
      {"crlf and trimming", "  A  :  one two \r\n\r\n", {{"A", "one two"}}},
      {"first colon splits", "Url: http://x:80/a\n\n", {{"Url", "http://x:80/a"}}},
      {"empty value and empty name", "A:\n: v\n\n", {{"A", ""}, {"", "v"}}},
      {"later line wins", "A: 1\nA: 2\n\n", {{"A", "2"}}},
      {"case-sensitive names", "a: 1\nA: 2\n\n", {{"a", "1"}, {"A", "2"}}},
      {"no colon is skipped", "garbage\nA: 1\n\n", {{"A", "1"}}},
      {"blank line does not end", "A: 1\n   \nB: 2\n\n", {{"A", "1"}, {"B", "2"}}},
      {"no unescaping", "N: 100%25\n\n", {{"N", "100%25"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto frames = readAll(c.stream, 3);
    ASSERT_GE(frames.size(), 1u);
    EXPECT_EQ(frames[0], c.want);
  }
}

TEST(ReadFrame, LoneCarriageReturnEndsTheBlock) {
  auto frames = readAll("A: 1\r\n\r\nB: 2\n\n", 64);
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0], (Frame{{"A", "1"}}));
  EXPECT_EQ(frames[1], (Frame{{"B", "2"}}));
}

TEST(ReadFrame, BodyLinesJoinTheMapAndWin) {
  std::string body = "Event-Name: CHANNEL_BRIDGE\nA: from body\nno colon here\n\n";
  std::string stream = "Content-Length: " + std::to_string(body.size()) +
                       "\nContent-Type: text/event-plain\nA: from header\n\n" + body +
                       "Next: frame\n\n";
  for (std::size_t chunk : {1u, 2u, 7u, 4096u}) {
    SCOPED_TRACE(chunk);
    auto frames = readAll(stream, chunk, 16);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].at("A"), "from body");
    EXPECT_EQ(frames[0].at("Event-Name"), "CHANNEL_BRIDGE");
    EXPECT_EQ(frames[0].size(), 4u);
    EXPECT_EQ(frames[1], (Frame{{"Next", "frame"}}));
  }
}

TEST(ReadFrame, ContentLengthForms) {
  // After the header block come "X: y\n\nZ: z\n\n": with a 6-byte body, "X: y\n\n" is
  // the body and "Z" the next frame; without a body, both are frames of their own.
  struct Case {
    const char* length;
    std::size_t frames;
  };
  const Case cases[] = {
      {"6abc", 2}, {"+6", 2}, {"0", 3}, {"-5", 3}, {"abc", 3}, {"", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    auto frames = readAll(std::string("Content-Length: ") + c.length + "\n\nX: y\n\nZ: z\n\n", 5);
    ASSERT_EQ(frames.size(), c.frames);
    EXPECT_EQ(frames[0].contains("X"), c.frames == 2);
    EXPECT_EQ(frames.back(), (Frame{{"Z", "z"}}));
  }
}

TEST(ReadFrame, EndOfStream) {
  // A frame the end of the stream cuts short is never handed on: in its header block, or
  // in its body, where the lines that came may hold a number cut in the middle.
  struct Case {
    const char* name;
    std::string stream;
    FrameRead::Kind kind;
    long long promised;
    std::size_t arrived;
  };
  const Case cases[] = {
      {"nothing", "", FrameRead::Kind::Ended, 0, 0},
      {"inside a header line", "A: 1\nB: par", FrameRead::Kind::CutShort, 0, 0},
      {"after a header line", "A: 1\n", FrameRead::Kind::CutShort, 0, 0},
      {"inside the body", "Content-Length: 100\n\nA: 1\nB: 555", FrameRead::Kind::CutShort, 100,
       11},
      {"huge length, nothing allocated up front",
       "Content-Length: 99999999999999999999999\n\nA: 1\n", FrameRead::Kind::CutShort,
       std::numeric_limits<long long>::max(), 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    BufferedReader reader(chunked("X: whole\n\n" + c.stream, 4));
    ASSERT_EQ(nextFrame(reader).kind, FrameRead::Kind::Whole);
    FrameRead got = nextFrame(reader);
    EXPECT_EQ(got.kind, c.kind);
    EXPECT_TRUE(got.frame.empty());
    EXPECT_EQ(got.bodyPromised, c.promised);
    EXPECT_EQ(got.bodyArrived, c.arrived);
    EXPECT_EQ(nextFrame(reader).kind, FrameRead::Kind::Ended);
  }
  EXPECT_TRUE(readAll("Content-Length: 100\n\nA: 1\nB: 2", 4).empty());
}

TEST(ReadFrame, KeepsTheBodyAsItCame) {
  BufferedReader reader(chunked(
      "Content-Type: text/rude-rejection\nContent-Length: 24\n\nAccess Denied, go away.\n", 7));
  FrameRead got = nextFrame(reader);
  ASSERT_EQ(got.kind, FrameRead::Kind::Whole);
  EXPECT_EQ(got.body, "Access Denied, go away.\n");
}

// frameBegunAt() is empty while the stream is quiet between frames and set from the read
// that brought a frame's first byte, also when that read brought the end of the frame
// before.
TEST(ReadFrame, TellsWhenAFrameBegan) {
  std::vector<std::string> reads = {"A: 1\n\nB:", " 2\n", "\n"};
  std::size_t next = 0;
  BufferedReader* self = nullptr;
  std::vector<bool> begunWhenRead;
  BufferedReader reader([&](char* buf, std::size_t len) -> std::size_t {
    begunWhenRead.push_back(self->frameBegunAt().has_value());
    if (next == reads.size()) return 0;
    std::size_t n = std::min(len, reads[next].size());
    std::copy_n(reads[next++].data(), n, buf);
    return n;
  });
  self = &reader;
  EXPECT_FALSE(reader.frameBegunAt());
  EXPECT_EQ(nextFrame(reader).frame, (Frame{{"A", "1"}}));
  EXPECT_EQ(nextFrame(reader).frame, (Frame{{"B", "2"}}));
  EXPECT_EQ(nextFrame(reader).kind, FrameRead::Kind::Ended);
  // First read: nothing begun; the second and third: "B" is under way; the last: quiet.
  EXPECT_EQ(begunWhenRead, (std::vector<bool>{false, true, true, false}));
}

TEST(ReadFrame, LinesLongerThanTheBuffer) {
  std::string value(10000, 'x');
  auto frames = readAll("Long: " + value + "\n\n", 4096, 4096);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].at("Long"), value);
}

TEST(ParseBody, PiecesBetweenLineFeeds) {
  Frame f{{"A", "header"}};
  parseBody("A: body\r\n  B : two: three  \nlast:piece", f);
  EXPECT_EQ(f, (Frame{{"A", "body"}, {"B", "two: three"}, {"last", "piece"}}));
}

TEST(LeadingInteger, Forms) {
  EXPECT_EQ(leadingInteger("42abc"), 42);
  EXPECT_EQ(leadingInteger("-7"), -7);
  EXPECT_EQ(leadingInteger("x1"), 0);
  EXPECT_EQ(leadingInteger(" 1"), 0);
  EXPECT_EQ(leadingInteger("99999999999999999999"), std::numeric_limits<long long>::max());
}

}  // namespace
}  // namespace callpulse
