#include "callpulse/ws_frame.h"

#include <gtest/gtest.h>

namespace callpulse {
namespace {

using namespace std::string_view_literals;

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

}  // namespace
}  // namespace callpulse
