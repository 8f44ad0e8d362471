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

// Bodies without line breaks take a shorter road than those with them; both must agree
// on every length and byte.
TEST(DecodeBase64Message, LineBreaksChangeNothingForAnyLengthOrByte) {
  constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::size_t n = 0; n < 300; ++n) {
    std::string bytes, text;
    for (std::size_t i = 0; i < n; ++i) bytes += static_cast<char>((i * 151 + n * 7) & 0xff);
    for (std::size_t i = 0; i < n; i += 3) {
      std::uint32_t bits = static_cast<unsigned char>(bytes[i]) << 16;
      if (i + 1 < n) bits |= static_cast<unsigned char>(bytes[i + 1]) << 8;
      if (i + 2 < n) bits |= static_cast<unsigned char>(bytes[i + 2]);
      text += kAlphabet[bits >> 18 & 63];
      text += kAlphabet[bits >> 12 & 63];
      text += i + 1 < n ? kAlphabet[bits >> 6 & 63] : '=';
      text += i + 2 < n ? kAlphabet[bits & 63] : '=';
    }
    std::string broken = text;
    for (std::size_t at = broken.size(); at > 0; at -= std::min<std::size_t>(at, 7))
      broken.insert(at - 1, "\r\n");
    SCOPED_TRACE(n);
    auto plain = decodeBase64Message(text);
    auto withBreaks = decodeBase64Message(broken);
    ASSERT_TRUE(plain.has_value() && withBreaks.has_value());
    EXPECT_EQ(*plain, bytes);
    EXPECT_EQ(*withBreaks, bytes);
  }
}

}  // namespace
}  // namespace brokerdrain
