// rowferry's command line: -config <path> and -version, with one or two dashes and the
// value either as the next argument or after "=".
#pragma once

#include <string>
#include <variant>
#include <vector>

namespace rowferry {

struct Options {
  std::string config;
  bool version = false;
};

// The process should end at once: print `out` to standard output and `err` to standard
// error, then exit with `status` (0 for -h/-help, 2 for a bad option).
struct EarlyExit {
  int status = 0;
  std::string out;
  std::string err;
};

// `args` are the arguments after the program name.
std::variant<Options, EarlyExit> parseCommandLine(const std::vector<std::string>& args);

}  // namespace rowferry
