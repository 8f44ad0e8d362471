/*
 * Converts object identifiers to and from dotted decimal text, and orders and prefix-tests them by
 * walking their sub-identifiers from the front.
 */
#include "mibhost/oid.h"

#include <charconv>

namespace mibhost {

std::string oidText(const Oid& oid) {
  std::string out;
  for (std::size_t i = 0; i < oid.size(); ++i) {
    if (i > 0) out += '.';
    out += std::to_string(oid[i]);
  }
  return out;
}

std::optional<Oid> parseOid(std::string_view text) {
  // Only one leading dot is dropped, so "..1" fails on its empty first part.
  if (!text.empty() && text.front() == '.') text.remove_prefix(1);
  Oid oid;
  // Empty text, or a lone dot, gives the empty OID rather than a failure.
  if (text.empty()) return oid;
  while (true) {
    auto dot = text.find('.');
    std::string_view part = text.substr(0, dot);
    std::uint32_t v = 0;
    // For an unsigned target, from_chars takes no sign and reports values above 4294967295 as out
    // of range, so "-1" and "4294967296" fail. The end check rejects trailing characters such as
    // "1x".
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), v);
    // The empty-part test is what rejects "1..3" and the trailing dot in "1.3.".
    if (part.empty() || ec != std::errc() || end != part.data() + part.size()) return std::nullopt;
    oid.push_back(v);
    if (dot == std::string_view::npos) return oid;
    text.remove_prefix(dot + 1);
  }
}

bool hasPrefix(const Oid& oid, const Oid& prefix) {
  if (oid.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (oid[i] != prefix[i]) return false;
  return true;
}

int compareOid(const Oid& a, const Oid& b) {
  std::size_t n = a.size() < b.size() ? a.size() : b.size();
  for (std::size_t i = 0; i < n; ++i) {
    if (a[i] < b[i]) return -1;
    if (a[i] > b[i]) return 1;
  }
  // When the shared positions all agree, the shorter OID is a prefix of the longer one and sorts
  // first, so 1.3 comes before 1.3.0.
  if (a.size() < b.size()) return -1;
  if (a.size() > b.size()) return 1;
  return 0;
}

}  // namespace mibhost
