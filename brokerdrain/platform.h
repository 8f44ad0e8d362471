// The few operating-system calls that differ between Windows and POSIX, kept in one place.
#pragma once

#include <expected>
#include <filesystem>
#include <initializer_list>
#include <string_view>

#include "brokerdrain/error.h"

namespace brokerdrain {

// Creates `path` (or truncates it) with permissions 0644 where the file system has them,
// less the process's umask, and writes the pieces into it whole, one after another.
// Errors read "<open|write|close> <path>: <reason>".
std::expected<void, Error> writeNewFile(const std::filesystem::path& path,
                                        std::initializer_list<std::string_view> pieces);

}  // namespace brokerdrain
