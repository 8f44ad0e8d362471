// What a program's `-check` prints: the settings as a start would use them, what the program
// will open and where, and every problem found. Nothing is connected or written to find them.
#pragma once

#include <cstdio>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace common {

class CheckReport {
 public:
  // One effective setting; a secret is shown as "***" (or as empty when it is empty).
  void setting(std::string_view name, std::string_view value);
  void secret(std::string_view name, std::string_view value);
  // Something the program will use: "log file", "listens on", "SNMP manager"...
  void uses(std::string_view what, std::string_view where);
  void problem(std::string text);

  const std::vector<std::string>& problems() const { return problems_; }

  // 1 when there is a problem, else 0.
  int exitStatus() const { return problems_.empty() ? 0 : 1; }

  // The report as `print` writes it:
  //   settings:
  //     batch_size = 100
  //   uses:
  //     log file: /var/log/...
  //   problems:
  //     - unknown key "where_conditon" in tables[0]: did you mean "where_condition"?
  //   1 problem found
  std::string text() const;
  // Prints the report and returns the exit status.
  int print(std::FILE* out = stdout) const;

 private:
  std::vector<std::pair<std::string, std::string>> settings_;
  std::vector<std::pair<std::string, std::string>> uses_;
  std::vector<std::string> problems_;
};

// The known name closest to `word` that an operator most likely meant: one that differs only
// in case and in '-' against '_', or else the nearest within a small edit distance (a typo).
// Empty when none is close enough.
std::string nearestName(std::string_view word, std::span<const std::string_view> known);

// "unknown key "where_conditon" in tables[0]: did you mean "where_condition"?" (the hint only
// when a known key is near); `where` may be empty.
std::string unknownKeyText(std::string_view key, std::string_view where,
                           std::span<const std::string_view> known);

// True when `a` and `b` differ only in letter case and in '-' against '_'.
bool sameNameLoosely(std::string_view a, std::string_view b);

}  // namespace common
