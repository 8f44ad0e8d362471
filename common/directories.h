// Creating a directory with its missing parents, on POSIX and Windows.
#pragma once

#include <expected>
#include <filesystem>

#include "common/error.h"

namespace common {

// Creates `dir` and any missing parents, each new one with `mode` exactly (the umask does not
// narrow it; on Windows only the read-only bit applies). An existing directory is fine; an
// empty path cannot be created. Errors read "mkdir <dir>: <reason>".
std::expected<void, Error> makeDirectories(const std::filesystem::path& dir,
                                           std::filesystem::perms mode);

}  // namespace common
