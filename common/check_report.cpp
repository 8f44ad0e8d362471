/*
 * Collects the settings, uses and problems that a configuration check finds, and renders them as
 * text, with a secret's value masked. It also suggests a known name for an unknown key. A name
 * that matches loosely (case ignored, '-' the same as '_') wins first. Otherwise the closest name
 * by edit distance is chosen, as long as it is within a number of slips that grows with the word's
 * length.
 */
#include "common/check_report.h"

#include <algorithm>
#include <cctype>

namespace common {

void CheckReport::setting(std::string_view name, std::string_view value) {
  settings_.emplace_back(name, value);
}

void CheckReport::secret(std::string_view name, std::string_view value) {
  // An empty secret stays empty, so the report still shows that none was set.
  settings_.emplace_back(name, value.empty() ? "" : "***");
}

void CheckReport::uses(std::string_view what, std::string_view where) {
  uses_.emplace_back(what, where);
}

void CheckReport::problem(std::string text) {
  problems_.push_back(std::move(text));
}

std::string CheckReport::text() const {
  std::string text = "settings:\n";
  for (const auto& [name, value] : settings_) text += "  " + name + " = " + value + "\n";
  text += "uses:\n";
  for (const auto& [what, where] : uses_) text += "  " + what + ": " + where + "\n";
  if (!problems_.empty()) {
    text += "problems:\n";
    for (const auto& p : problems_) text += "  - " + p + "\n";
  }
  const auto n = problems_.size();
  // For example, 0 gives "no problems found", 1 gives "1 problem found" and 3 gives "3 problems
  // found".
  text += n == 0 ? std::string("no problems found\n")
                 : std::to_string(n) + (n == 1 ? " problem found\n" : " problems found\n");
  return text;
}

int CheckReport::print(std::FILE* out) const {
  const std::string report = text();
  std::fwrite(report.data(), 1, report.size(), out);
  std::fflush(out);
  return exitStatus();
}

namespace {

char looseChar(char c) {
  // The cast to unsigned char keeps std::tolower defined for bytes above 0x7F.
  return c == '-' ? '_' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
}

// Optimal string alignment distance: insertions, deletions, substitutions and swaps of two
// neighbouring letters, the usual typing slips.
std::size_t editDistance(std::string_view a, std::string_view b) {
  // d[i][j] holds the distance between the first i characters of a and the first j characters of
  // b, so the table is (|a|+1) by (|b|+1).
  std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
  for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i)
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t cost = looseChar(a[i - 1]) == looseChar(b[j - 1]) ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
      // Swapping two neighbours costs one step: "hsot" against "host" gives 1, where substitutions
      // alone would give 2.
      if (i > 1 && j > 1 && looseChar(a[i - 1]) == looseChar(b[j - 2]) &&
          looseChar(a[i - 2]) == looseChar(b[j - 1]))
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  return d[a.size()][b.size()];
}

}  // namespace

bool sameNameLoosely(std::string_view a, std::string_view b) {
  // The lengths are compared first, because std::equal with three iterators reads as many
  // characters of b as a has.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return looseChar(x) == looseChar(y);
         });
}

std::string nearestName(std::string_view word, std::span<const std::string_view> known) {
  for (auto k : known)
    if (sameNameLoosely(word, k)) return std::string(k);
  // A slip per four letters, at most two: "where_conditon" is near "where_condition", but
  // "port" is not near "host".
  const std::size_t allowed = std::min<std::size_t>(2, std::max<std::size_t>(1, word.size() / 4));
  std::string_view best;
  // Starting just past the limit lets only names within the allowed distance win. On a tie, the
  // earlier name in `known` is kept.
  std::size_t bestDistance = allowed + 1;
  for (auto k : known) {
    const std::size_t d = editDistance(word, k);
    if (d < bestDistance) {
      best = k;
      bestDistance = d;
    }
  }
  // The result is empty when nothing is near enough, and unknownKeyText then adds no suggestion.
  return std::string(best);
}

std::string unknownKeyText(std::string_view key, std::string_view where,
                           std::span<const std::string_view> known) {
  std::string text = "unknown key \"" + std::string(key) + "\"";
  if (!where.empty()) text += " in " + std::string(where);
  if (auto near = nearestName(key, known); !near.empty())
    text += ": did you mean \"" + near + "\"?";
  return text;
}

}  // namespace common
