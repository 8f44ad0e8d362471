#include "brokerdrain/base64.h"

#include <gtest/gtest.h>

namespace brokerdrain {
namespace {

TEST(DecodeBase64Message, AcceptsStandardPaddedTextWithLineBreaks) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"", ""},
      {"\r\n", ""},
      {"eyJhIjoxfQ==", "{\"a\":1}"},
      {"eyJh\nIjox\r\nfQ==\n", "{\"a\":1}"},
      {"TWFu", "Man"},
      {"TWE=", "Ma"},
      {"TQ==", "M"},
      {"test", "\xb5\xeb\x2d"},  // a plain word that happens to be Base64
      {"+/+/", "\xfb\xff\xbf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = decodeBase64Message(c.in);
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_EQ(*got, c.out);
  }
}

TEST(DecodeBase64Message, NamesTheFirstByteThatDoesNotDecode) {
  struct Case {
    const char* in;
    std::size_t offset;
  };
  const Case cases[] = {
      {"-_-_", 0},      // URL-safe alphabet
      {"TWE", 3},       // padding missing
      {"TWFuTQ", 6},    // padding missing in the last group
      {"T===", 1},      // too much padding
      {"TW=u", 3},      // data after padding within the group
      {"TQ==TWFu", 4},  // data after a padded group
      {"TW Fu", 2},     // blanks are not skipped, only line breaks
      {"TWFu\n\tTWFu", 5}, {"hello world", 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = decodeBase64Message(c.in);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message, "failed to decode Base64: illegal base64 data at input byte " +
                                       std::to_string(c.offset));
  }
}

}  // namespace
}  // namespace brokerdrain
