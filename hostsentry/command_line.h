// hostsentry's command line: it takes no settings from it, only -check, -version and -h.
#pragma once

#include <string>
#include <variant>
#include <vector>

#include "common/command_line.h"

namespace hostsentry {

struct Options {
  bool check = false;  // report on the settings and exit
};

// `args` are the arguments after the program name.
std::variant<Options, common::EarlyExit> parseCommandLine(const std::vector<std::string>& args);

// The text of -h: what the program reads, writes and sends, and its options.
std::string usageText();

}  // namespace hostsentry
