// rowferry's command line: -config <path>, -version, -check and -requeue <status> with
// -table and -destination, with one or two dashes and the value either as the next argument
// or after "=".
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace rowferry {

struct Options {
  std::string config{};
  bool version = false;
  bool check = false;                    // report on the settings and exit
  std::optional<std::string> requeue{};  // status value whose rows become pending again
  std::string table{};                   // -requeue only for this table (its settings name)
  std::string destination{};             // -requeue only for this destination (name or index)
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
