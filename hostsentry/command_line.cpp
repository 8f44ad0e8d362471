#include "hostsentry/command_line.h"

#include <fmt/format.h>

#include "common/version.h"
#include "hostsentry/settings.h"

namespace hostsentry {

std::expected<Command, common::Error> parseCommandLine(std::span<const std::string_view> args) {
  Command command = Command::Run;
  for (std::string_view arg : args) {
    std::string_view name = arg;
    if (name.starts_with("--"))
      name.remove_prefix(2);
    else if (name.starts_with("-"))
      name.remove_prefix(1);
    else
      return std::unexpected(common::Error(fmt::format("unexpected argument \"{}\"", arg)));
    if (name == "h" || name == "help")
      return Command::Help;  // help wins over everything else on the line
    if (name == "version")
      command = Command::Version;
    else if (name == "check")
      command = Command::Check;
    else
      return std::unexpected(common::Error(fmt::format("unknown option \"{}\"", arg)));
  }
  return command;
}

std::string usageText() {
  return fmt::format(
      "Usage: hostsentry [-check | -version | -h]\n"
      "\n"
      "Samples CPU, memory, swap, disk /, load and the traffic of eth0 and eth1 every cycle\n"
      "and sends an SNMPv2c trap when a figure rises above its threshold, and another when it\n"
      "falls back. Runs until it is stopped.\n"
      "\n"
      "Settings: section [{1}] of {0} (fixed path; every key optional).\n"
      "Traps:    UDP to the manager of the settings, 127.0.0.1 port 162 by default.\n"
      "Log:      standard error; one line per sent trap on standard output. No log file.\n"
      "Reads:    /proc/stat, /proc/meminfo, /proc/net/dev, /proc/loadavg, the file system at /.\n"
      "\n"
      "Options:\n"
      "  -check    read the settings as a start would, print the values in effect, what\n"
      "            would be used and every problem; exit 1 if there is one, else 0.\n"
      "            Nothing is sent.\n"
      "  -version  print the version\n"
      "  -h, -help print this help\n",
      kSettingsPath, kSettingsSection);
}

std::string versionText() {
  return fmt::format("hostsentry {}\n", common::kVersion);
}

}  // namespace hostsentry
