// Reading a small local file whole (the settings file, an SSH key), through a close-on-exec
// descriptor.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "common/error.h"

namespace rowferry {

// Errors read "open <path>: <reason>" or "read <path>: <reason>" ("is a directory" for a
// directory).
std::expected<std::string, common::Error> readFileText(const std::filesystem::path& path);

}  // namespace rowferry
