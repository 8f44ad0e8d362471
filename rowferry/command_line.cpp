#include "rowferry/command_line.h"

namespace rowferry {
namespace {

constexpr const char* kUsage =
    "Usage: rowferry -config <path> [-version]\n"
    "  -config <path>\n"
    "        Path to configuration file (required)\n"
    "  -version\n"
    "        Show version information\n";

EarlyExit bad(const std::string& why) { return {2, "", why + "\n" + kUsage}; }

}  // namespace

std::variant<Options, EarlyExit> parseCommandLine(const std::vector<std::string>& args) {
  Options o;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg.size() < 2 || arg[0] != '-') break;  // options end at the first plain argument
    if (arg == "--") break;
    std::string name = arg.substr(arg[1] == '-' ? 2 : 1);
    if (name.empty() || name[0] == '-' || name[0] == '=') return bad("bad option syntax: " + arg);
    std::string value;
    bool hasValue = false;
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      hasValue = true;
    }
    if (name == "config") {
      if (!hasValue) {
        if (i + 1 >= args.size()) return bad("option needs a value: -config");
        value = args[++i];
      }
      o.config = value;
    } else if (name == "version") {
      if (!hasValue || value == "true" || value == "1" || value == "t" || value == "TRUE" ||
          value == "True" || value == "T")
        o.version = true;
      else if (value == "false" || value == "0" || value == "f" || value == "FALSE" ||
               value == "False" || value == "F")
        o.version = false;
      else
        return bad("invalid value \"" + value + "\" for -version");
    } else if (name == "h" || name == "help") {
      return EarlyExit{0, "", kUsage};
    } else {
      return bad("unknown option: -" + name);
    }
  }
  return o;
}

}  // namespace rowferry
