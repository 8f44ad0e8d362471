#include "rowferry/command_line.h"

namespace rowferry {
namespace {

constexpr const char* kUsage =
    "Usage: rowferry -config <path> [-version]\n"
    "       rowferry -config <path> -check\n"
    "       rowferry -config <path> -requeue <status> [-table <name>] [-destination <name|index>]\n"
    "  -config <path>\n"
    "        Path to configuration file (required)\n"
    "  -version\n"
    "        Show version information\n"
    "  -check\n"
    "        Check the configuration file without connecting or writing anything\n"
    "  -requeue <status>\n"
    "        Set the status column back to NULL for rows with this status, so they are copied "
    "again\n"
    "  -table <name>\n"
    "        With -requeue: only this table of the settings\n"
    "  -destination <name|index>\n"
    "        With -requeue: only this destination of the settings\n"
    "\n"
    "Settings: a YAML file, e.g. /etc/rowferry/<name>.yaml (sample: /etc/rowferry/example.yaml).\n"
    "Log: /var/log/tesselware/softswitch/rowferry/<name>/data-transfer.log, <name> being the\n"
    "settings file name without its extension.\n"
    "Connects to the PostgreSQL servers of the settings (host:port) and, for file columns, to\n"
    "SSH port 22 of every destination host.\n";

EarlyExit bad(const std::string& why) {
  return {2, "", why + "\n" + kUsage};
}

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
    auto takeValue = [&]() -> bool {
      if (hasValue) return true;
      if (i + 1 >= args.size()) return false;
      value = args[++i];
      return true;
    };
    if (name == "config" || name == "requeue" || name == "table" || name == "destination") {
      if (!takeValue()) return bad("option needs a value: -" + name);
      if (name == "config")
        o.config = value;
      else if (name == "requeue")
        o.requeue = value;
      else if (name == "table")
        o.table = value;
      else
        o.destination = value;
    } else if (name == "check") {
      if (hasValue) return bad("-check takes no value");
      o.check = true;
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
  if ((!o.table.empty() || !o.destination.empty()) && !o.requeue)
    return bad("-table and -destination go with -requeue");
  if (o.check && o.requeue) return bad("-check and -requeue cannot be combined");
  return o;
}

}  // namespace rowferry
