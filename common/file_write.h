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

// Whether writeNewFile waits for the file to reach the disk before it returns.
enum class Flush { No, ToDisk };

// Creates `path` (or truncates it) with permissions 0644 where the file system has them,
// less the process's umask, and writes the pieces into it whole, one after another. With
// Flush::ToDisk the data is flushed to disk before the file is closed (fdatasync; on
// Windows FlushFileBuffers). Errors read "<open|write|flush|close> <path>: <reason>".
std::expected<void, Error> writeNewFile(const std::filesystem::path& path,
                                        std::initializer_list<std::string_view> pieces,
                                        Flush flush = Flush::No);

// The same for a path in the platform's own form (std::filesystem::path::c_str()), used as
// it is: for callers that name thousands of files, to whom making each name a
// std::filesystem::path, which splits it into its parts, costs more than the file does.
std::expected<void, Error> writeNewFile(const std::filesystem::path::value_type* path,
                                        std::initializer_list<std::string_view> pieces,
                                        Flush flush = Flush::No);

// Flushes the folder's entries to disk, so that a file renamed into it stays there after a
// power cut. Windows offers no such flush for a folder (NTFS commits a rename through its
// own journal): there it does nothing. Errors read "flush folder <dir>: <reason>".
std::expected<void, Error> flushFolder(const std::filesystem::path& dir);

// How long renameFile keeps trying on Windows while another program holds the file.
inline constexpr std::chrono::milliseconds kRenameRetryTime{3000};

// Renames `from` to `to`, replacing `to`. On Windows an antivirus scanner or a file watcher
// that has just opened the file blocks the rename for a moment, so a sharing or access
// failure is retried every 50 ms for up to `retryTime`; elsewhere one attempt is made.
// Errors read "rename <from> to <to>: <reason>".
std::expected<void, Error> renameFile(const std::filesystem::path& from,
                                      const std::filesystem::path& to,
                                      std::chrono::milliseconds retryTime = kRenameRetryTime);
// The same for paths in the platform's own form, as writeNewFile takes them.
std::expected<void, Error> renameFile(const std::filesystem::path::value_type* from,
                                      const std::filesystem::path::value_type* to,
                                      std::chrono::milliseconds retryTime = kRenameRetryTime);

}  // namespace common
