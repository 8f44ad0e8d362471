/*
 * Builds the report of the settings check from the loaded settings file, the processor count and
 * the host's interface counters. checkSettings reads the file once into effective Settings and
 * also keeps the raw section, so valueProblems can compare what was written with what was taken.
 * valueText turns each effective value back into text, both for the settings list and for the
 * problem lines. The report is filled in a fixed order: every known key, then the processor count
 * and derived load thresholds, then what the run would use, then the problems.
 */
#include "hostsentry/check.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <string_view>

#include "hostsentry/check_cycle.h"

namespace hostsentry {
namespace {

// The effective value of `key` in `s` as text.
std::string valueText(const Settings& s, std::string_view key) {
  // Keys are matched by exact name; a key that matches none of the names below falls through to
  // the device id.
  if (key == "target") return s.target;
  if (key == "port") return fmt::format("{}", s.port);
  if (key == "community") return s.community;
  if (key == "interval_seconds") return fmt::format("{}", s.interval);
  if (key == "max_retries") return fmt::format("{}", s.maxRetries);
  if (key == "max-cpu") return fmt::format("{}", s.cpuThreshold);
  if (key == "max-ram") return fmt::format("{}", s.ramThreshold);
  if (key == "max-swap") return fmt::format("{}", s.swapThreshold);
  if (key == "max-disk") return fmt::format("{}", s.diskThreshold);
  if (key == "max-network-mbps") return fmt::format("{}", s.netThreshold);
  // The list is joined with ", ", so {eth0, eth1} shows as eth0, eth1.
  if (key == "interfaces") return fmt::format("{}", fmt::join(s.interfaces, ", "));
  if (key == "max-load-1min-percent") return fmt::format("{}", s.load1PercentThreshold);
  if (key == "max-load-5min-percent") return fmt::format("{}", s.load5PercentThreshold);
  if (key == "max-load-15min-percent") return fmt::format("{}", s.load15PercentThreshold);
  if (key == "max-load-cap") return fmt::format("{}", s.maxLoadCap);
  return s.deviceId;
}

// A value that is given but not taken: it is empty or does not parse.
void valueProblems(const IniSection& section, const Settings& effective,
                   common::CheckReport& report) {
  for (const KeyInfo& k : kKeys) {
    // Only keys written in the section are judged; an absent key takes its default with no problem
    // reported.
    auto it = section.find(k.name);
    if (it == section.end()) continue;
    const std::string& text = it->second;
    // For community the problem says "the default" rather than writing out the effective text,
    // which the settings list shows only as a secret.
    const std::string used =
        k.name == "community" ? std::string("the default") : valueText(effective, k.name);
    // The checks are exclusive and run in this order, so an empty integer is reported as empty and
    // not as unparseable.
    if (text.empty()) {
      report.problem(fmt::format("{} is empty: {} is used", k.name, used));
    } else if (k.type == KeyType::Integer && !parseIniInteger(text)) {
      report.problem(
          fmt::format("{} = \"{}\" is not a whole number: {} is used", k.name, text, used));
    } else if (k.type == KeyType::Real && !parseIniFloat(text)) {
      report.problem(fmt::format("{} = \"{}\" is not a number: {} is used", k.name, text, used));
    } else if (k.type == KeyType::InterfaceList && !parseInterfaceList(text)) {
      report.problem(fmt::format(
          "{} = \"{}\" is not a list of interface names (up to 15 characters, no / or :): {} "
          "is used",
          k.name, text, used));
    }
  }
}

}  // namespace

common::CheckReport checkSettings(
    const std::expected<IniFile, common::Error>& file, std::optional<int> numCpu,
    const std::expected<std::vector<NetCounters>, common::Error>& present) {
  common::CheckReport report;
  // A file that cannot be loaded gives only the settings path and this one problem; no settings or
  // thresholds follow.
  if (!file) {
    report.uses("settings file", kSettingsPath);
    report.problem(fmt::format("cannot load the settings: {}", file.error().message));
    return report;
  }
  // The raw section is kept because s holds only the values after parsing and defaults, while
  // valueProblems needs the texts as given.
  const IniSection section = file->section(kSettingsSection);
  const Settings s = readSettings(*file);
  for (const KeyInfo& k : kKeys) {
    if (k.name == "community")
      report.secret(k.name, s.community);
    else
      report.setting(k.name, valueText(s, k.name));
  }
  // A processor count that cannot be taken is passed as 0, which the problem further down reports
  // as making every load threshold 0.
  const LoadThresholds load = deriveLoadThresholds(s, numCpu.value_or(0));
  report.setting("logical processors",
                 numCpu ? fmt::format("{}", *numCpu) : std::string("0 (cannot be counted)"));
  report.setting("load thresholds",
                 fmt::format("1min={:.1f}, 5min={:.1f}, 15min={:.1f}, catastrophic={:.1f}",
                             load.load1, load.load5, load.load15, load.catastrophic));

  report.uses("settings file", fmt::format("{} [{}]", kSettingsPath, kSettingsSection));
  report.uses("log", "standard error; one line per sent trap on standard output");
  report.uses("SNMP manager", fmt::format("udp {} port {} (SNMPv2c traps)", s.target, s.port));
  report.uses("host figures",
              "/proc/stat, /proc/meminfo, /proc/net/dev, /proc/loadavg, the file system at /");

  // Unknown keys come first among the problems, each added as its own line.
  for (const std::string& f : s.unknownKeys) report.problem(f);
  valueProblems(section, s, report);
  if (s.interval <= 0)
    report.problem(fmt::format("interval_seconds {} is below 1: hostsentry would stop at start-up",
                               s.interval));
  if (auto problem = targetProblem(s.target)) report.problem(*problem);
  if (s.port < 1 || s.port > 65535)
    report.problem(fmt::format("port {} is outside 1-65535: no trap could be sent", s.port));
  if (s.maxRetries <= 0)
    report.problem(
        fmt::format("max_retries {} allows no send attempt: no trap would be sent", s.maxRetries));
  if (!numCpu)
    report.problem("the logical processors cannot be counted: every load threshold is 0");
  // When the counters cannot be read, the watched names cannot be checked, so only the read
  // failure is reported; otherwise each watched name the host lacks gets the same text the cycle
  // logs.
  if (!present) {
    report.problem(fmt::format("the network counters cannot be read: {}", present.error().message));
  } else {
    for (const std::string& name : s.interfaces)
      if (std::ranges::none_of(*present, [&](const NetCounters& c) { return c.name == name; }))
        report.problem(missingInterfaceText(name, *present));
  }
  return report;
}

}  // namespace hostsentry
