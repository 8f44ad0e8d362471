#include "rowferry/sftp_wire.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace rowferry {
namespace {

using namespace std::string_literals;

TEST(SftpWire, WriteHeaderLaysOutTheRequestAndCountsTheDataInItsLength) {
  std::string out(writeHeaderSize(2), '?');
  putWriteHeader(out.data(), 0x01020304, "hd", 0x0000000500000006ull, 7);
  // length (header after the prefix + 7 data bytes), type 6, id, handle, offset, data length
  EXPECT_EQ(out,
            "\0\0\0\x1e"s
            "\x06"
            "\x01\x02\x03\x04"
            "\0\0\0\x02hd"s
            "\0\0\0\x05\0\0\0\x06"s
            "\0\0\0\x07"s);
}

TEST(SftpWire, StatusReplies) {
  struct Case {
    std::string body;
    bool ok;
    std::uint32_t id, code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"\x65\0\0\0\x09\0\0\0\x04\0\0\0\x07"
       "Failure\0\0\0\x02"
       "en"s,
       true, 9, 4, "Failure"},
      // Servers of early drafts end the reply after the code.
      {"\x65\x80\0\0\x01\0\0\0\0"s, true, 0x80000001u, 0, ""},
      {"", false, 0, 0, ""},
      {"\x66\0\0\0\x09\0\0\0\0"s, false, 0, 0, ""},  // a data reply
      {"\x65\0\0\0\x09\0\0"s, false, 0, 0, ""},      // code cut short
      {"\x65\0\0\0\x09\0\0\0\x04\xff\xff\xff\xff"
       "x"s,
       false, 0, 0, ""},  // message past the end
      {"\x65\0\0\0\x09\0\0\0\x04\0\0\0\x01"
       "x"s,
       false, 0, 0, ""},  // no language tag
  };
  for (const auto& c : cases) {
    auto got = parseStatusReply(c.body);
    ASSERT_EQ(got.has_value(), c.ok) << testing::PrintToString(c.body);
    if (!c.ok) continue;
    EXPECT_EQ(got->id, c.id);
    EXPECT_EQ(got->code, c.code);
    EXPECT_EQ(got->message, c.message);
  }
}

TEST(SftpWire, LimitsRequestAndReply) {
  EXPECT_EQ(limitsRequest(0x0a0b0c0d),
            "\0\0\0\x1b\xc8\x0a\x0b\x0c\x0d\0\0\0\x12"
            "limits@openssh.com"s);
  std::string reply =
      "\xc9\0\0\0\x05"
      "\0\0\0\0\0\x04\0\0"
      "\0\0\0\0\0\x03\xfc\0"
      "\0\0\0\0\0\x03\xfc\0"
      "\0\0\0\0\0\0\0\x40"s;
  auto got = parseLimitsReply(reply);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->id, 5u);
  EXPECT_EQ(got->maxPacket, 262144u);
  EXPECT_EQ(got->maxWrite, 261120u);
  EXPECT_EQ(got->maxHandles, 64u);
  EXPECT_FALSE(parseLimitsReply(reply.substr(0, reply.size() - 1)));
  EXPECT_FALSE(parseLimitsReply("\x65\0\0\0\x05\0\0\0\x08"s));  // a status: unsupported
}

TEST(SftpWire, WriteRequestsStayWithinTheServersLimits) {
  struct Case {
    std::optional<FxpLimits> limits;
    std::size_t chunk, inFlight;
  };
  auto limits = [](std::uint64_t packet, std::uint64_t write) {
    return FxpLimits{
        .id = 0, .maxPacket = packet, .maxRead = 0, .maxWrite = write, .maxHandles = 0};
  };
  const std::vector<Case> cases = {
      {std::nullopt, 32768, 64},             // a server that tells nothing
      {limits(262144, 261120), 261120, 8},   // OpenSSH
      {limits(0, 0), kMaxWriteChunk, 8},     // no limits at all
      {limits(0, 16384), 16384, 64},         // small writes: still 64 requests at most
      {limits(34000, 0), 34000 - 1024, 63},  // room for the header within the packet
      {limits(100, 0), kMaxWriteChunk, 8},   // a packet limit too small to be meant
      {limits(0, 8 * 1024 * 1024), kMaxWriteChunk, 8},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(writeChunkFor(c.limits), c.chunk);
    EXPECT_EQ(writesInFlight(writeChunkFor(c.limits)), c.inFlight);
  }
}

}  // namespace
}  // namespace rowferry
