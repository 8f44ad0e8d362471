/*
 * Builds the report of the check mode: each key's effective value, the derived load thresholds,
 * the files and endpoints used, then the problems found. checkSettings takes the load result as
 * given; when it failed, the report holds only the file path and the error. Otherwise it reads the
 * HOSTSENTRY section with readSettings, lists values through valueText, and adds findings in a
 * fixed order: misnamed sections and unknown keys, values given but not taken, then values that
 * would stop start-up or sending. The community value goes through the report's secret entry and
 * is never written as text in a problem.
 */
#include "hostsentry/settings_check.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <string_view>

namespace hostsentry {
namespace {

enum class KeyType { Text, Integer, Real };

struct KeyInfo {
  std::string_view name;
  KeyType type;
};

// Every key of the section, in the order they are read.
constexpr std::array<KeyInfo, 15> kKeys{{
    {"target", KeyType::Text},
    {"port", KeyType::Integer},
    {"community", KeyType::Text},
    {"interval_seconds", KeyType::Integer},
    {"max_retries", KeyType::Integer},
    {"max-cpu", KeyType::Real},
    {"max-ram", KeyType::Real},
    {"max-swap", KeyType::Real},
    {"max-disk", KeyType::Real},
    {"max-network-mbps", KeyType::Real},
    {"max-load-1min-percent", KeyType::Real},
    {"max-load-5min-percent", KeyType::Real},
    {"max-load-15min-percent", KeyType::Real},
    {"max-load-cap", KeyType::Real},
    {"device_id", KeyType::Text},
}};

// The names alone, for the unknown-key search and for unknownKeyText's suggestions.
constexpr auto kKeyNames = [] {
  std::array<std::string_view, kKeys.size()> names{};
  for (std::size_t i = 0; i < kKeys.size(); ++i) names[i] = kKeys[i].name;
  return names;
}();

// The name without '-' and '_', in lower case: "Host_Sentry" and "hostsentry" are one.
std::string looseName(std::string_view name) {
  std::string out;
  for (char c : name)
    if (c != '-' && c != '_') out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The effective value of `key` in `s` as text.
std::string valueText(const Settings& s, std::string_view key) {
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
  if (key == "max-load-1min-percent") return fmt::format("{}", s.load1PercentThreshold);
  if (key == "max-load-5min-percent") return fmt::format("{}", s.load5PercentThreshold);
  if (key == "max-load-15min-percent") return fmt::format("{}", s.load15PercentThreshold);
  if (key == "max-load-cap") return fmt::format("{}", s.maxLoadCap);
  return s.deviceId;
}

// A value that is given but not taken: it is empty or does not parse.
void valueProblems(const IniSection& section, const Settings& effective,
                   common::CheckReport& report) {
  // Only keys of the list are looked at; names outside it are reported by unknownNameFindings.
  for (const KeyInfo& k : kKeys) {
    auto it = section.find(k.name);
    if (it == section.end()) continue;
    const std::string& text = it->second;
    const std::string used =
        k.name == "community" ? std::string("the default") : valueText(effective, k.name);
    if (text.empty()) {
      report.problem(fmt::format("{} is empty: {} is used", k.name, used));
    } else if (k.type == KeyType::Integer && !parseIniInteger(text)) {
      report.problem(
          fmt::format("{} = \"{}\" is not a whole number: {} is used", k.name, text, used));
    } else if (k.type == KeyType::Real && !parseIniFloat(text)) {
      report.problem(fmt::format("{} = \"{}\" is not a number: {} is used", k.name, text, used));
    }
  }
}

}  // namespace

// One finding per HOSTSENTRY key not in kKeyNames, and one per other section whose loose name is
// "hostsentry", such as "[Host_Sentry]".
std::vector<std::string> unknownNameFindings(const IniFile& file) {
  std::vector<std::string> out;
  const std::string wanted = looseName(kSettingsSection);
  for (const auto& [name, values] : file.sections) {
    if (name == kSettingsSection) {
      for (const auto& [key, value] : values)
        if (std::ranges::find(kKeyNames, key) == kKeyNames.end())
          out.push_back(common::unknownKeyText(
              key, fmt::format("section {} of {}", name, kSettingsPath), kKeyNames));
    } else if (looseName(name) == wanted) {
      out.push_back(fmt::format("section \"{}\" of {} is not read: did you mean \"{}\"?", name,
                                kSettingsPath, kSettingsSection));
    }
  }
  return out;
}

common::CheckReport checkSettings(const std::expected<IniFile, common::Error>& file,
                                  std::optional<int> numCpu) {
  common::CheckReport report;
  // Without a file nothing can be read, so no settings or thresholds are listed.
  if (!file) {
    report.uses("settings file", kSettingsPath);
    report.problem(fmt::format("cannot load the settings: {}", file.error().message));
    return report;
  }
  const IniSection section = file->section(kSettingsSection);
  // readSettings is given the section, not the file, so unknown names come from
  // unknownNameFindings below.
  const Settings s = readSettings(section);
  for (const KeyInfo& k : kKeys) {
    if (k.name == "community")
      report.secret(k.name, s.community);
    else
      report.setting(k.name, valueText(s, k.name));
  }
  // A missing count becomes 0, making every derived threshold 0 (the minimum of 0 and the cap).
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

  // Problems appear in this order: names, then values, then ranges.
  for (std::string& f : unknownNameFindings(*file)) report.problem(std::move(f));
  valueProblems(section, s, report);
  // main refuses such an interval and exits with 1.
  if (s.interval <= 0)
    report.problem(fmt::format("interval_seconds {} is below 1: hostsentry would stop at start-up",
                               s.interval));
  // readSettings takes any integer for port; only this check names the 1 to 65535 range.
  if (s.port < 1 || s.port > 65535)
    report.problem(fmt::format("port {} is outside 1-65535: no trap could be sent", s.port));
  if (s.maxRetries <= 0)
    report.problem(
        fmt::format("max_retries {} allows no send attempt: no trap would be sent", s.maxRetries));
  if (!numCpu)
    report.problem("the logical processors cannot be counted: every load threshold is 0");
  return report;
}

}  // namespace hostsentry
