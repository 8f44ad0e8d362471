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

}  // namespace
}  // namespace rowferry
