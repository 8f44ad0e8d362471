/*
 * Checks shareRootLength against a table of share spellings in both narrow and wide characters. It
 * also checks that on POSIX, normalPath and splitRoot give exactly what lexically_normal(),
 * root_path() and relative_path() give.
 */
#include "common/share_path.h"

#include <gtest/gtest.h>

#include <string>

namespace common {
namespace {

TEST(SharePath, TheShareRootIsFoundInEveryWindowsSpelling) {
  struct Case {
    const char* text;
    std::size_t root;  // the length of "\\server\share\" at its start, or 0
  };
  // For example, "\\fileserver\share\drain\out" gives 2 for the leading separators, 10 for
  // "fileserver", 1 for its separator and 5 for "share", which makes 18, plus 1 for the closing
  // separator: 19. "\\?\C:\..." stops at 7, just past the colon's separator.
  constexpr Case kCases[] = {
      {R"(\\fileserver\share\drain\out)", 19},
      {R"(\\fileserver\share)", 18},
      {R"(\\fileserver\share\)", 19},
      {"//fileserver/share/drain", 19},
      {R"(\\?\UNC\fileserver\share\x)", 25},
      {R"(\\?\unc\fileserver\share\x)", 25},
      {R"(\\.\UNC\fileserver\share\x)", 25},
      {R"(\\?\C:\Plant #2\out)", 7},
      {R"(\\fileserver)", 0},
      {R"(\\fileserver\)", 0},
      {R"(\\\share)", 0},
      {R"(\\?\)", 0},
      {R"(C:\Plant #2\out)", 0},
      {R"(\out)", 0},
      {"relative/out", 0},
      {"", 0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(shareRootLength(std::string_view(c.text)), c.root);
    // Each char is widened one for one, which is right here only because every case text is ASCII.
    const std::wstring wide(c.text, c.text + std::char_traits<char>::length(c.text));
    EXPECT_EQ(shareRootLength(std::wstring_view(wide)), c.root);
  }
}

// On POSIX a leading "//" is no share: paths stay as lexically_normal() makes them.
TEST(SharePath, PosixPathsAreNormalAsEver) {
  for (const char* p : {"/var/log/../log/x", "//srv/x", "a/./b/", "/"}) {
    SCOPED_TRACE(p);
    EXPECT_EQ(normalPath(p), std::filesystem::path(p).lexically_normal());
    auto [root, rest] = splitRoot(p);
    EXPECT_EQ(root, std::filesystem::path(p).root_path());
    EXPECT_EQ(rest, std::filesystem::path(p).relative_path());
  }
}

}  // namespace
}  // namespace common
