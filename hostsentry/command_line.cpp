/*
 * Turns hostsentry's arguments into Options through the shared common::parseCommandLine, with
 * -check as its only declared option. Help, version and refused arguments come back from the
 * common parser as an EarlyExit and are passed on unchanged. usageText builds the -h text from the
 * settings path and section.
 */
#include "hostsentry/command_line.h"

#include <fmt/format.h>

#include "hostsentry/settings.h"

namespace hostsentry {

std::variant<Options, common::EarlyExit> parseCommandLine(const std::vector<std::string>& args) {
  // Built once, on the first call, and reused on every later call.
  static const std::string usage = usageText();
  static constexpr common::CommandOption kOptions[] = {{"check"}};
  const common::CommandLineSpec spec{.program = "hostsentry", .options = kOptions, .usage = usage};
  auto parsed = common::parseCommandLine(spec, args);
  // Help, version and refusal end here, keeping the status and text the common parser gave them.
  if (auto* early = std::get_if<common::EarlyExit>(&parsed)) return std::move(*early);
  const auto& line = std::get<common::CommandLine>(parsed);
  // Per the tests, true for both -check and --check.
  return Options{.check = line.flag("check")};
}

std::string usageText() {
  // The placeholders are positional: {0} is kSettingsPath and {1} is kSettingsSection, so the
  // arguments appear in the reverse of their order in the text.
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

}  // namespace hostsentry
