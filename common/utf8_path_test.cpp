#include "common/utf8_path.h"

#include <gtest/gtest.h>

namespace common {
namespace {

// On Linux a file name is the settings' bytes as they are; Windows, where the text becomes
// UTF-16, is checked under Wine (tests/windows/platform_check.cpp).
TEST(Utf8Path, KeepsTheBytesOfTheText) {
  const std::string text =
      "/srv/Donn\xc3\xa9"
      "es/\xc3\xa9t\xc3\xa9/m.json";
  EXPECT_EQ(utf8Path(text).native(), text);
  EXPECT_EQ(utf8Path(text).filename().native(), "m.json");
  EXPECT_TRUE(utf8Path("").empty());
}

}  // namespace
}  // namespace common
