// Message files that reach the disk before they count: with client acknowledgement a message
// is acknowledged once its file is in place, and `fsync: true` makes "in place" survive a
// power cut as well as a crash of the process.
#pragma once

#include <expected>
#include <filesystem>
#include <initializer_list>
#include <string_view>

#include "common/error.h"

namespace brokerdrain {

// Creates `path` (or truncates it), writes the pieces one after another and flushes the file
// to disk before closing it (fdatasync on Linux, FlushFileBuffers on Windows). Errors read
// "<open|write|flush|close> <path>: <reason>", as common::writeNewFile's do.
std::expected<void, common::Error> writeFlushedFile(const std::filesystem::path& path,
                                                    std::initializer_list<std::string_view> pieces);

// Flushes the folder's entries to disk, so that a file renamed into it stays there after a
// power cut. Windows offers no such flush for a folder (NTFS commits a rename through its own
// journal): there it does nothing. Errors read "flush folder <dir>: <reason>".
std::expected<void, common::Error> flushFolder(const std::filesystem::path& dir);

}  // namespace brokerdrain
