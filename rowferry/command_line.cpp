/*
 * Maps rowferry's arguments onto Options through the shared common parser, then refuses the
 * combinations that parser cannot see: -table or -destination without -requeue, and -check with
 * -requeue. Help, version and parse errors come back unchanged as an EarlyExit carrying the usage
 * text and status.
 */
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

// The second field marks options that take a value; -check is a bare flag.
constexpr common::CommandOption kOptions[] = {
    {"config", true}, {"check"}, {"requeue", true}, {"table", true}, {"destination", true},
};

// Arguments after the options are ignored.
constexpr common::CommandLineSpec kSpec{
    .program = "rowferry",
    .options = kOptions,
    .usage = kUsage,
    .version = "Rowferry - Version 1.0.0\nPostgreSQL Database Synchronization Daemon\n",
    .takesArguments = true};

}  // namespace

std::variant<Options, common::EarlyExit> parseCommandLine(const std::vector<std::string>& args) {
  auto parsed = common::parseCommandLine(kSpec, args);
  // Help, version and parse errors are handed back as they are, before any combination rule is
  // applied.
  if (auto* early = std::get_if<common::EarlyExit>(&parsed)) return std::move(*early);
  const auto& line = std::get<common::CommandLine>(parsed);
  Options o{.config = line.value("config"),
            .check = line.flag("check"),
            .table = line.value("table"),
            .destination = line.value("destination")};
  // `has` tells a given -requeue from an absent one, so even an empty status value still selects
  // requeue mode.
  if (line.has("requeue")) o.requeue = line.value("requeue");
  // For example "-table t" alone ends here with status 2, while "-requeue -1 -table t" passes.
  if ((!o.table.empty() || !o.destination.empty()) && !o.requeue)
    return common::commandLineError(kSpec, "-table and -destination go with -requeue");
  if (o.check && o.requeue)
    return common::commandLineError(kSpec, "-check and -requeue cannot be combined");
  return o;
}

}  // namespace rowferry
