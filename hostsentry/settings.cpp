/*
 * Turns INI text into ordered sections and the HOSTSENTRY section into Settings, checks the trap
 * target's form and scales the load thresholds by the processor count. loadIniFile reads the file
 * and hands the text to parseIniFile. readSettings then takes the section by name, and each typed
 * getter falls back to the field's default when a value is missing or does not parse. The IniFile
 * overload of readSettings adds unknownNames' findings. targetProblem and deriveLoadThresholds
 * work on the finished Settings, and main calls them after reading.
 */
#include "hostsentry/settings.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <iterator>

#include "common/check_report.h"
#include "common/file_text.h"

namespace hostsentry {
namespace {

// Built from kKeys by a lambda run at compile time, so it always holds the same 16 names in the
// same order, ready for std::ranges::find against a key string.
constexpr auto kKeyNames = [] {
  std::array<std::string_view, kKeys.size()> names{};
  for (std::size_t i = 0; i < kKeys.size(); ++i) names[i] = kKeys[i].name;
  return names;
}();

// The name without '-' and '_', in lower case: "Host_Sentry" and "hostsentry" are one.
std::string looseName(std::string_view name) {
  std::string out;
  // The unsigned char cast keeps tolower defined for bytes above 127.
  for (char c : name)
    if (c != '-' && c != '_') out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Sections are already merged by name, so each is looked at once; sections that match HOSTSENTRY
// neither exactly nor loosely are skipped without a word.
std::vector<std::string> unknownNames(const IniFile& file) {
  std::vector<std::string> out;
  const std::string wanted = looseName(kSettingsSection);
  for (const auto& [name, values] : file.sections) {
    // The exact test must come first: "HOSTSENTRY" also matches loosely and would otherwise be
    // reported as misspelt.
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

bool isBlank(char c) {
  return std::isspace(static_cast<unsigned char>(c)) != 0;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
  return s;
}

// Position of the first of `chars`, or of a ";" that follows a blank (an inline comment),
// whichever comes first; npos when neither occurs.
std::size_t findOrComment(std::string_view s, std::string_view chars) {
  // afterBlank starts false, so a ";" at position 0 is not a comment here; "a;b" has no comment,
  // while in "a ;b" it starts at 2.
  bool afterBlank = false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (chars.find(s[i]) != std::string_view::npos || (afterBlank && s[i] == ';')) return i;
    afterBlank = isBlank(s[i]);
  }
  return std::string_view::npos;
}

// 99 is above every base used (at most 16), so the d >= base test in parseIniInteger rejects any
// character that is not a letter or digit.
int digitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'z') return c - 'a' + 10;
  if (c >= 'A' && c <= 'Z') return c - 'A' + 10;
  return 99;
}

}  // namespace

// Linear search; the section comes back as a copy, and an absent name gives an empty map.
IniSection IniFile::section(std::string_view name) const {
  for (const auto& [n, values] : sections)
    if (n == name) return values;
  return {};
}

std::expected<IniFile, common::Error> parseIniFile(std::string_view text) {
  // Skips a leading three-byte byte order mark.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  IniFile file;
  IniSection* current = nullptr;  // before the first header no section is current
  // Line numbers start at 1, so 0 means no invalid line yet; parsing goes on after one so that
  // only the first is kept.
  int firstInvalid = 0;
  int lineNo = 0;
  while (!text.empty()) {
    std::size_t eol = text.find('\n');
    // isspace counts '\r', so trimming also removes the CR of a CRLF line end.
    std::string_view line = trim(text.substr(0, eol));
    // A last line without '\n' (eol is npos) takes the rest of the text and ends the loop.
    text.remove_prefix(eol == std::string_view::npos ? text.size() : eol + 1);
    ++lineNo;
    if (line.empty() || line.front() == ';' || line.front() == '#') continue;
    if (line.front() == '[') {
      // The search starts after '[', so the offset is shifted by 1: for "[HOSTSENTRY]" close is 10
      // and the name is line.substr(1, 10); text after ']' is not examined.
      std::size_t close = findOrComment(line.substr(1), "]");
      if (close != std::string_view::npos && line[1 + close] == ']') {
        std::string_view name = line.substr(1, close);
        // A repeated header reuses its section, so its keys merge and the section keeps the place
        // of its first header.
        auto it = std::find_if(file.sections.begin(), file.sections.end(),
                               [&](const auto& s) { return s.first == name; });
        if (it == file.sections.end()) {
          file.sections.emplace_back(std::string(name), IniSection{});
          it = std::prev(file.sections.end());
        }
        // Reassigned on every header, after the emplace_back that may move the vector's elements.
        current = &it->second;
      } else if (firstInvalid == 0) {
        firstInvalid = lineNo;
      }
      continue;
    }
    // The first '=' or ':' divides the line: "a:b=c" gives name "a" and value "b=c"; a blank-led
    // ";" before either leaves a name with no value, which is invalid.
    std::size_t sep = findOrComment(line, "=:");
    if (sep == std::string_view::npos || line[sep] == ';') {
      if (firstInvalid == 0) firstInvalid = lineNo;
      continue;
    }
    std::string_view value = line.substr(sep + 1);
    // An empty chars list finds only a blank-led ";": " 162 ; note" is cut at 5 and trimmed to
    // "162"; on npos substr keeps the whole value.
    value = trim(value.substr(0, findOrComment(value, "")));
    // With no current section the pair is dropped without error; insert_or_assign lets a later
    // repeat of a key replace the earlier value.
    if (current)
      current->insert_or_assign(std::string(trim(line.substr(0, sep))), std::string(value));
  }
  // One bad line discards the whole file, and the message gives only the first bad line's number.
  if (firstInvalid != 0)
    return std::unexpected(
        common::Error(fmt::format("invalid INI syntax on line {}", firstInvalid)));
  return file;
}

std::expected<IniFile, common::Error> loadIniFile(const std::filesystem::path& path) {
  auto text = common::readFileText(path);
  // A read failure is passed on as it is; only parse errors get the path added.
  if (!text) return std::unexpected(text.error());
  auto file = parseIniFile(*text);
  if (!file) return std::unexpected(file.error().wrap(path.string()));
  return file;
}

std::expected<IniSection, common::Error> parseIniSection(std::string_view text,
                                                         std::string_view section) {
  auto file = parseIniFile(text);
  if (!file) return std::unexpected(file.error());
  return file->section(section);
}

std::expected<IniSection, common::Error> loadIniSection(const std::filesystem::path& path,
                                                        std::string_view section) {
  auto file = loadIniFile(path);
  if (!file) return std::unexpected(file.error());
  return file->section(section);
}

std::optional<std::int64_t> parseIniInteger(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  int base = 10;
  if (text.size() >= 2 && text[0] == '0') {
    // OR with 0x20 lowers 'X', 'O' and 'B'; digits keep their own value and so leave the base at
    // 10.
    char p = static_cast<char>(text[1] | 0x20);
    if (p == 'x')
      base = 16;
    else if (p == 'o')
      base = 8;
    else if (p == 'b')
      base = 2;
    if (base != 10) {
      text.remove_prefix(2);
    } else {
      // "017" is read in base 8 and gives 15, and "08" fails because 8 is not an octal digit; "0x"
      // alone is empty after its prefix and gives nothing.
      base = 8;  // a bare leading 0
      text.remove_prefix(1);
    }
  }
  if (text.empty()) return std::nullopt;
  // Accumulate the magnitude, which may be one more than INT64_MAX for the negative limit.
  constexpr std::uint64_t kLimit = std::uint64_t{1} << 63;
  std::uint64_t magnitude = 0;
  for (char c : text) {
    int d = digitValue(c);
    if (d >= base) return std::nullopt;
    // magnitude * base + d stays within 2^63 exactly when magnitude <= (2^63 - d) / base, so the
    // test comes before the multiply and nothing wraps.
    if (magnitude > (kLimit - static_cast<std::uint64_t>(d)) / static_cast<std::uint64_t>(base))
      return std::nullopt;
    magnitude = magnitude * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(d);
  }
  // 2^63 fits only as INT64_MIN; any smaller magnitude can be negated directly.
  if (negative) return magnitude == kLimit ? INT64_MIN : -static_cast<std::int64_t>(magnitude);
  if (magnitude == kLimit) return std::nullopt;
  return static_cast<std::int64_t>(magnitude);
}

std::optional<double> parseIniFloat(std::string_view text) {
  // strtod would skip leading blanks by itself, so " 5" is rejected here.
  if (text.empty() || std::isspace(static_cast<unsigned char>(text[0]))) return std::nullopt;
  std::string s(text);
  char* end = nullptr;
  errno = 0;
  double v = std::strtod(s.c_str(), &end);
  // The whole text must be taken: "80%" gives nothing.
  if (end != s.c_str() + s.size()) return std::nullopt;
  // Only overflow to infinity is refused, so "1e999" fails while underflow to a tiny value, or the
  // literal text "inf", passes.
  if (errno == ERANGE && std::isinf(v)) return std::nullopt;
  // No figure is ever above NaN: a threshold of "nan" would silently never raise its alert.
  if (std::isnan(v)) return std::nullopt;
  return v;
}

std::optional<std::vector<std::string>> parseInterfaceList(std::string_view text) {
  // IFNAMSIZ less its terminating NUL.
  constexpr std::size_t kMaxName = 15;
  std::vector<std::string> names;
  while (!text.empty()) {
    std::size_t end = 0;
    while (end < text.size() && text[end] != ',' && !isBlank(text[end])) ++end;
    std::string_view name = text.substr(0, end);
    text.remove_prefix(end == text.size() ? end : end + 1);
    if (name.empty()) continue;
    if (name.size() > kMaxName || name == "." || name == ".." ||
        std::ranges::any_of(name, [](char c) {
          auto u = static_cast<unsigned char>(c);
          return c == '/' || c == ':' || u < 0x20 || u == 0x7f;
        }))
      return std::nullopt;
    // A repeat keeps its first place: "eth1 eth0 eth1" gives {eth1, eth0}, and this order sets the
    // alert OIDs.
    if (std::ranges::find(names, name) == names.end()) names.emplace_back(name);
  }
  // A value of separators only gives nothing, so readSettings keeps the default list.
  if (names.empty()) return std::nullopt;
  return names;
}

std::int64_t getOrDefaultInt(const IniSection& s, std::string_view key, std::int64_t def) {
  auto it = s.find(key);
  if (it == s.end()) return def;
  // A value that does not parse falls back without a word; settings_check reports it.
  return parseIniInteger(it->second).value_or(def);
}

double getOrDefaultFloat(const IniSection& s, std::string_view key, double def) {
  auto it = s.find(key);
  if (it == s.end()) return def;
  return parseIniFloat(it->second).value_or(def);
}

std::string getOrDefaultText(const IniSection& s, std::string_view key, std::string_view def) {
  auto it = s.find(key);
  // An empty value counts as missing, so "community =" keeps the default.
  if (it == s.end() || it->second.empty()) return std::string(def);
  return it->second;
}

// d holds the defaults; unknownKeys stays empty in this overload.
Settings readSettings(const IniSection& section) {
  Settings d;  // the defaults
  Settings s;
  s.target = getOrDefaultText(section, "target", d.target);
  s.port = getOrDefaultInt(section, "port", d.port);
  s.community = getOrDefaultText(section, "community", d.community);
  s.interval = getOrDefaultInt(section, "interval_seconds", d.interval);
  s.maxRetries = getOrDefaultInt(section, "max_retries", d.maxRetries);
  s.cpuThreshold = getOrDefaultFloat(section, "max-cpu", d.cpuThreshold);
  s.ramThreshold = getOrDefaultFloat(section, "max-ram", d.ramThreshold);
  s.swapThreshold = getOrDefaultFloat(section, "max-swap", d.swapThreshold);
  s.diskThreshold = getOrDefaultFloat(section, "max-disk", d.diskThreshold);
  s.netThreshold = getOrDefaultFloat(section, "max-network-mbps", d.netThreshold);
  if (auto it = section.find("interfaces"); it != section.end())
    s.interfaces = parseInterfaceList(it->second).value_or(d.interfaces);
  s.load1PercentThreshold =
      getOrDefaultFloat(section, "max-load-1min-percent", d.load1PercentThreshold);
  s.load5PercentThreshold =
      getOrDefaultFloat(section, "max-load-5min-percent", d.load5PercentThreshold);
  s.load15PercentThreshold =
      getOrDefaultFloat(section, "max-load-15min-percent", d.load15PercentThreshold);
  s.maxLoadCap = getOrDefaultFloat(section, "max-load-cap", d.maxLoadCap);
  s.deviceId = getOrDefaultText(section, "device_id", d.deviceId);
  return s;
}

Settings readSettings(const IniFile& file) {
  // A file without the section gives an empty map, so every field takes its default.
  Settings s = readSettings(file.section(kSettingsSection));
  s.unknownKeys = unknownNames(file);
  return s;
}

namespace {

bool isIpv6Address(std::string_view text) {
  // A zone ("fe80::1%eth0") is the resolver's to take.
  std::string address(text.substr(0, text.find('%')));
  in6_addr a{};
  // inet_pton returns 1 only for a complete IPv6 address.
  return ::inet_pton(AF_INET6, address.c_str(), &a) == 1;
}

bool isPortText(std::string_view text) {
  // At most five digits, so 99999 passes; the port's range is not checked here.
  return !text.empty() && text.size() <= 5 && std::ranges::all_of(text, [](char c) {
    return std::isdigit(static_cast<unsigned char>(c)) != 0;
  });
}

}  // namespace

std::optional<std::string> targetProblem(std::string_view target) {
  std::string_view host;
  std::string_view port;
  if (target.starts_with('[')) {
    std::size_t close = target.find(']');
    if (close == std::string_view::npos)
      return fmt::format("target \"{}\" is not a host name or address", target);
    // The host lies between the brackets: for "[::1]:1162", close is 4 and host is "::1".
    host = target.substr(1, close - 1);
    std::string_view rest = target.substr(close + 1);
    if (host.empty()) return fmt::format("target \"{}\" is not a host name or address", target);
    if (rest.empty())
      return fmt::format("target \"{}\" is in brackets: write target = {}", target, host);
    if (!rest.starts_with(':') || !isPortText(rest.substr(1)))
      return fmt::format("target \"{}\" is not a host name or address", target);
    port = rest.substr(1);
  } else {
    std::size_t colon = target.find(':');
    if (colon == std::string_view::npos || isIpv6Address(target)) return std::nullopt;
    host = target.substr(0, colon);
    port = target.substr(colon + 1);
    if (host.empty() || !isPortText(port))
      return fmt::format("target \"{}\" is not a host name or address", target);
  }
  // Only a well-formed host with digits after the colon reaches here.
  return fmt::format(
      "target \"{}\" holds a port, which is its own setting: write target = {} and port = {}",
      target, host, port);
}

// With 4 processors 75, 50 and 30 % give 3.0, 2.0 and 1.2; with 16 the first would be 12, capped
// at 8; a count of 0 gives 0 everywhere.
LoadThresholds deriveLoadThresholds(const Settings& s, int numCpu) {
  auto derive = [&](double percent) {
    return std::min(percent * static_cast<double>(numCpu) / 100, s.maxLoadCap);
  };
  LoadThresholds t;
  t.load1 = derive(s.load1PercentThreshold);
  t.load5 = derive(s.load5PercentThreshold);
  t.load15 = derive(s.load15PercentThreshold);
  t.catastrophic = t.load15;
  return t;
}

std::string loadThresholdLine(int numCpu, const LoadThresholds& t) {
  return fmt::format(
      "System has {} CPU cores. Load thresholds: 1min={:.1f}, 5min={:.1f}, 15min={:.1f}, "
      "catastrophic={:.1f}",
      numCpu, t.load1, t.load5, t.load15, t.catastrophic);
}

}  // namespace hostsentry
