// Windows shares in paths: \\server\share\... and \\?\UNC\server\share\... libstdc++ for
// Windows does not take these as root names, so lexically_normal() folds the leading "\\"
// into one and a walk down the components starts at the current drive's root: the share
// would quietly become C:\server\share. Everything that takes a path apart goes through here.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string_view>

namespace common {

// The length of the share root at the start of `text` with its closing separator
// ("\\server\share\" or "\\?\UNC\server\share\"; either separator), or 0 when `text` does not
// start with one. "\\?\C:\" (a long drive path) counts as a root too.
template <class Char>
std::size_t shareRootLength(std::basic_string_view<Char> text) {
  auto sep = [](Char c) { return c == Char('\\') || c == Char('/'); };
  if (text.size() < 3 || !sep(text[0]) || !sep(text[1])) return 0;
  std::size_t at = 2;
  // \\?\UNC\ and \\.\UNC\ (device paths to a share); \\?\C:\ (a long drive path)
  if ((text[2] == Char('?') || text[2] == Char('.')) && text.size() > 3 && sep(text[3])) {
    auto rest = text.substr(4);
    auto upper = [](Char c) { return (c >= Char('a') && c <= Char('z')) ? Char(c - 32) : c; };
    if (rest.size() >= 4 && upper(rest[0]) == Char('U') && upper(rest[1]) == Char('N') &&
        upper(rest[2]) == Char('C') && sep(rest[3])) {
      at = 8;
    } else if (rest.size() >= 2 && rest[1] == Char(':')) {
      return rest.size() >= 3 && sep(rest[2]) ? 7 : 6;
    } else {
      return 0;
    }
  }
  // server, then share: both must be there and not empty
  for (int part = 0; part < 2; ++part) {
    std::size_t start = at;
    while (at < text.size() && !sep(text[at])) ++at;
    if (at == start) return 0;
    if (part == 0) {
      if (at == text.size()) return 0;
      ++at;
    }
  }
  return at < text.size() ? at + 1 : at;
}

// lexically_normal() that keeps a share root whole.
std::filesystem::path normalPath(const std::filesystem::path& p);

// `p` split into its root (a share root where there is one, otherwise root_path()) and the
// rest below it.
struct PathRoot {
  std::filesystem::path root;
  std::filesystem::path rest;
};
PathRoot splitRoot(const std::filesystem::path& p);

}  // namespace common
