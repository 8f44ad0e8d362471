// Creating directories with their missing parents.
#pragma once

#include <expected>
#include <filesystem>

#include "brokerdrain/error.h"

namespace brokerdrain {

// Creates `dir` and any missing parents, each new one with permissions 0755 where the file
// system has them. An existing directory is fine; an empty path cannot be created.
// Errors read "mkdir <path>: <reason>".
std::expected<void, Error> makeDirectories(const std::filesystem::path& dir);

}  // namespace brokerdrain
