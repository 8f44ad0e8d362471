// hostsentry's command line: it takes no settings from it, only -h, -version and -check.
#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "common/error.h"

namespace hostsentry {

enum class Command { Run, Help, Version, Check };

// `args` without the program name. One or two leading dashes are accepted; any other
// argument is an error naming it.
std::expected<Command, common::Error> parseCommandLine(std::span<const std::string_view> args);

// The text of -h: what the program reads, writes and sends, and its options.
std::string usageText();

// "hostsentry <version>"
std::string versionText();

}  // namespace hostsentry
