/*
 * Hashes client tokens with SHA-256 through OpenSSL, converts digests to and from hex text,
 * compares them with CRYPTO_memcmp, and makes fresh random tokens from RAND_bytes.
 */
#include "callpulse/token_digest.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

namespace callpulse {

TokenDigest sha256(std::string_view data) {
  TokenDigest d{};
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), d.data(), &len, EVP_sha256(), nullptr);
  return d;
}

std::string digestHex(const TokenDigest& d) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : d) {
    // The high nibble comes first, so byte 0xa7 gives "a" then "7", and 32 bytes give 64
    // characters.
    out += kHex[c >> 4];
    out += kHex[c & 0xF];
  }
  return out;
}

std::optional<TokenDigest> parseDigestHex(std::string_view hex) {
  if (hex.size() != 64) return std::nullopt;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  TokenDigest d{};
  for (std::size_t i = 0; i < d.size(); ++i) {
    int hi = nibble(hex[2 * i]), lo = nibble(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // For "0A", hi is 0 and lo is 10, giving byte 0x0a; any non-hex character returns nothing.
    d[i] = static_cast<unsigned char>(hi << 4 | lo);
  }
  return d;
}

bool digestsEqual(const TokenDigest& a, const TokenDigest& b) {
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::optional<std::string> newToken() {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  unsigned char raw[32];
  if (RAND_bytes(raw, sizeof raw) != 1) return std::nullopt;
  std::string token;
  // Keeping the low six bits maps each byte onto the 64-character alphabet, and 256 is a multiple
  // of 64, so each character is equally likely.
  for (unsigned char c : raw) token += kAlphabet[c & 63];
  return token;
}

}  // namespace callpulse
