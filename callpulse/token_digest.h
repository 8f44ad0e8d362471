// Client tokens are kept only as SHA-256 digests; a presented token is hashed and
// compared with them in constant time.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace callpulse {

using TokenDigest = std::array<unsigned char, 32>;

TokenDigest sha256(std::string_view data);

// Lower-case hex, 64 characters.
std::string digestHex(const TokenDigest& d);

// Parses 64 hex digits (either case); nothing for anything else.
std::optional<TokenDigest> parseDigestHex(std::string_view hex);

// Equality that takes the same time wherever the digests differ.
bool digestsEqual(const TokenDigest& a, const TokenDigest& b);

// A fresh random token: 32 random bytes as URL-safe text (usable in a subprotocol name).
std::optional<std::string> newToken();

}  // namespace callpulse
