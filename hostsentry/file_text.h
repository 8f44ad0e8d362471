// Whole small files as text: the settings file and the kernel's files under /proc.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "common/error.h"

namespace hostsentry {

// Reads until the end rather than trusting the size, which /proc reports as 0. Errors read
// "open <path>: <reason>" or "read <path>: <reason>".
std::expected<std::string, common::Error> readFileText(const std::filesystem::path& path);

}  // namespace hostsentry
