// hostsentry's settings: the HOSTSENTRY section of /etc/default/tessel, read once at
// start-up, and the load thresholds derived from the number of logical processors.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"

namespace hostsentry {

inline constexpr const char* kSettingsPath = "/etc/default/tessel";
inline constexpr const char* kSettingsSection = "HOSTSENTRY";

// Key -> value text of one INI section; names match exactly, case included. Of repeated
// keys the last one wins.
using IniSection = std::map<std::string, std::string, std::less<>>;

// Every section of an INI text with its values, sections in the order of their first
// header (a repeated header adds to the same section). A line is a "[section]" header, a
// "name = value" (or "name: value") pair, a comment starting with ";" or "#", or blank;
// lines may be of any length, and blanks around a line, a name or a value do not count. A
// ";" after a blank starts a comment within a line. A byte order mark and CRLF line ends
// are accepted. Names match exactly; of repeated keys the last one wins; pairs before the
// first header belong to no section and are dropped. Any other line is invalid: "invalid
// INI syntax on line <n>" names the first.
struct IniFile {
  std::vector<std::pair<std::string, IniSection>> sections;
  // The named section, or an empty one when the file has none.
  IniSection section(std::string_view name) const;
};
std::expected<IniFile, common::Error> parseIniFile(std::string_view text);

// parseIniFile over the file at `path`; a file that is missing or unreadable is an error
// too, and an invalid line is named after the path.
std::expected<IniFile, common::Error> loadIniFile(const std::filesystem::path& path);

// The values of one section (see parseIniFile); a missing section is an empty one.
std::expected<IniSection, common::Error> parseIniSection(std::string_view text,
                                                         std::string_view section);
std::expected<IniSection, common::Error> loadIniSection(const std::filesystem::path& path,
                                                        std::string_view section);

// A whole number with an optional sign, in decimal or with a base prefix: 0x hexadecimal,
// 0o or a bare leading 0 octal, 0b binary. Nothing when the text is not such a number or
// does not fit in 64 bits.
std::optional<std::int64_t> parseIniInteger(std::string_view text);

// A 64-bit real; nothing when the text is not one or overflows.
std::optional<double> parseIniFloat(std::string_view text);

// Interface names separated by commas or blanks ("eth0, eth1"), in their order, each once.
// Nothing when there is none or one cannot be a Linux interface name (1 to 15 bytes, no
// "/", ":" or control character, not "." or "..").
std::optional<std::vector<std::string>> parseInterfaceList(std::string_view text);

// Typed getters: the default when the key is missing, empty or does not parse.
std::int64_t getOrDefaultInt(const IniSection& s, std::string_view key, std::int64_t def);
double getOrDefaultFloat(const IniSection& s, std::string_view key, double def);
std::string getOrDefaultText(const IniSection& s, std::string_view key, std::string_view def);

enum class KeyType { Text, Integer, Real, InterfaceList };

struct KeyInfo {
  std::string_view name;
  KeyType type;
};

// Every key of the section, in the order they are read.
inline constexpr std::array<KeyInfo, 16> kKeys{{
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
    {"interfaces", KeyType::InterfaceList},
    {"max-load-1min-percent", KeyType::Real},
    {"max-load-5min-percent", KeyType::Real},
    {"max-load-15min-percent", KeyType::Real},
    {"max-load-cap", KeyType::Real},
    {"device_id", KeyType::Text},
}};

struct Settings {
  // Where traps go and how (the trap session).
  std::string target = "127.0.0.1";
  std::int64_t port = 162;
  std::string community = "meadow";
  std::int64_t interval = 30;   // seconds between two check cycles
  std::int64_t maxRetries = 5;  // send attempts for one trap, not repeats after the first
  // Percentages, except netThreshold (megabits per second per interface).
  double cpuThreshold = 80;
  double ramThreshold = 80;
  double swapThreshold = 80;
  double diskThreshold = 80;
  double netThreshold = 100;
  // Interfaces whose traffic is checked against netThreshold; their alert OIDs follow this
  // order (.3.5.0, .3.5.1, ...), so the default keeps eth0 at .0 and eth1 at .1.
  std::vector<std::string> interfaces{"eth0", "eth1"};
  // Load thresholds as a percentage of the logical processors, capped in load units.
  double load1PercentThreshold = 75;
  double load5PercentThreshold = 50;
  double load15PercentThreshold = 30;
  double maxLoadCap = 8;
  std::string deviceId = "tessel";
  // Names of the file that look meant for hostsentry but are never read, each told with
  // the nearest known one: a section named HOSTSENTRY but for case or separators
  // ("[hostsentry]", "[Host_Sentry]") and every key of the HOSTSENTRY section that is not
  // one of ours. The other sections belong to other programs of the host and are left alone.
  std::vector<std::string> unknownKeys;
  bool operator==(const Settings&) const = default;
};

// Every key of the section with its default where it is missing, empty or unparsable.
Settings readSettings(const IniSection& section);
// The same for the HOSTSENTRY section of `file`, with its unknown names.
Settings readSettings(const IniFile& file);

struct LoadThresholds {
  double load1 = 0;
  double load5 = 0;
  double load15 = 0;
  double catastrophic = 0;  // the HIGH-LOAD threshold, always load15
};

// What is wrong with `target` when no lookup could take it: the forms other programs take,
// an address in brackets ("[::1]") or with a port ("[::1]:1162", "127.0.0.1:1162"; the
// port is its own setting), and any other text with a colon that is not an IPv6 address.
// The text names the form to write instead; nothing when the target can be looked up.
std::optional<std::string> targetProblem(std::string_view target);

// percentage x numCpu / 100, capped at maxLoadCap.
LoadThresholds deriveLoadThresholds(const Settings& s, int numCpu);

// The start-up line that reports the processors and the derived thresholds.
std::string loadThresholdLine(int numCpu, const LoadThresholds& t);

}  // namespace hostsentry
