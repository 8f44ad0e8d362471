// Reading a small local file whole (a settings file, an SSH key, a file of /proc), through a
// close-on-exec descriptor, on POSIX and Windows.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "common/error.h"

namespace common {

// The kinds of readFileText's errors. A directory opens on Linux and fails at the first read;
// callers that word that case their own way tell it apart by kind.
enum class FileTextError { Open = 1, Read, Directory };

// Errors read "open <path>: <reason>" or "read <path>: <reason>", the reason being
// strerror's text.
std::expected<std::string, Error> readFileText(const std::filesystem::path& path);

}  // namespace common
