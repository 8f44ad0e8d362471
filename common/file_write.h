// Writing a new file whole, and putting a finished file in place under its final name, on
// POSIX and Windows.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <initializer_list>
#include <string_view>

#include "common/error.h"

namespace common {

// Creates `path` (or truncates it) with permissions 0644 where the file system has them,
// less the process's umask, and writes the pieces into it whole, one after another.
// Errors read "<open|write|close> <path>: <reason>".
std::expected<void, Error> writeNewFile(const std::filesystem::path& path,
                                        std::initializer_list<std::string_view> pieces);

// How long renameFile keeps trying on Windows while another program holds the file.
inline constexpr std::chrono::milliseconds kRenameRetryTime{3000};

// Renames `from` to `to`, replacing `to`. On Windows an antivirus scanner or a file watcher
// that has just opened the file blocks the rename for a moment, so a sharing or access
// failure is retried every 50 ms for up to `retryTime`; elsewhere one attempt is made.
// Errors read "rename <from> to <to>: <reason>".
std::expected<void, Error> renameFile(const std::filesystem::path& from,
                                      const std::filesystem::path& to,
                                      std::chrono::milliseconds retryTime = kRenameRetryTime);

}  // namespace common
