#include "common/log_text.h"

#include <gtest/gtest.h>

namespace common {
namespace {

TEST(LogText, EscapesWhatCouldBreakOrForgeALine) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain text 123", "plain text 123"},
      {"a\nb\rc\td", "a\\nb\\rc\\td"},
      {std::string("nul\0bel\a", 8), "nul\\x00bel\\x07"},
      {"esc\x1b[31mred\x7f", "esc\\x1B[31mred\\x7F"},
      // Valid UTF-8 stays; C1 controls and the Unicode line separators do not.
      {"vär ✅ 𝄞", "vär ✅ 𝄞"},
      {"nel\xc2\x85ls\xe2\x80\xa8ps\xe2\x80\xa9", "nel\\u0085ls\\u2028ps\\u2029"},
      // Bytes outside valid UTF-8, overlong forms and surrogates are shown byte by byte.
      {"bad\xff\xc3", "bad\\xFF\\xC3"},
      {"\xc0\xaf\xed\xa0\x80", "\\xC0\\xAF\\xED\\xA0\\x80"},
      {"back\\slash", "back\\slash"},
  };
  for (const auto& [text, logged] : cases) EXPECT_EQ(logText(text), logged);
}

TEST(LogText, LongTextsAreCutOnAWholeCharacterWithTheirLength) {
  EXPECT_EQ(logText(std::string(1024, 'x')), std::string(1024, 'x'));
  EXPECT_EQ(logText(std::string(1025, 'x')), std::string(1024, 'x') + "...(1025 bytes)");
  EXPECT_EQ(logText(std::string(50 << 20, 'y')), std::string(1024, 'y') + "...(52428800 bytes)");
  // "é" at bytes 1023-1024 does not fit whole.
  EXPECT_EQ(logText(std::string(1023, 'z') + "é"), std::string(1023, 'z') + "...(1025 bytes)");
  EXPECT_EQ(logText("abcdef", 3), "abc...(6 bytes)");
  EXPECT_EQ(logText("a\nb\nc", 3), "a\\nb...(5 bytes)");
}

}  // namespace
}  // namespace common
