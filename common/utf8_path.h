// File system paths from UTF-8 text, on POSIX and Windows.
#pragma once

#include <filesystem>
#include <string_view>

namespace common {

// A path from UTF-8 text, as every text of the settings is. Windows would read a plain
// std::string in the ANSI code page ("Données" would become "DonnÃ©es"). Invalid UTF-8,
// which yaml-cpp never hands out, becomes U+FFFD there.
std::filesystem::path utf8Path(std::string_view text);

}  // namespace common
