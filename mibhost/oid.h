// Object identifiers as lists of unsigned 32-bit sub-identifiers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mibhost {

using Oid = std::vector<std::uint32_t>;

// Dotted decimal without a leading dot ("1.3.6.1"); the empty OID gives "".
std::string oidText(const Oid& oid);

// Parses dotted decimal, with or without a leading dot; nothing on any malformed part.
std::optional<Oid> parseOid(std::string_view text);

// True when `oid` is at least as long as `prefix` and agrees with it in every position of it.
bool hasPrefix(const Oid& oid, const Oid& prefix);

// Numeric order: -1, 0 or 1; a prefix sorts before its extensions.
int compareOid(const Oid& a, const Oid& b);

}  // namespace mibhost
