// rowferry's command line: -config <path>, -version, -check and -requeue <status> with
// -table and -destination.
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/command_line.h"

namespace rowferry {

struct Options {
  std::string config{};
  bool check = false;                    // report on the settings and exit
  std::optional<std::string> requeue{};  // status value whose rows become pending again
  std::string table{};                   // -requeue only for this table (its settings name)
  std::string destination{};             // -requeue only for this destination (name or index)
};

// `args` are the arguments after the program name.
std::variant<Options, common::EarlyExit> parseCommandLine(const std::vector<std::string>& args);

}  // namespace rowferry
