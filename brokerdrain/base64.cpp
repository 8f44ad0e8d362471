#include "brokerdrain/base64.h"

#include <array>
#include <cstdint>

namespace brokerdrain {
namespace {

constexpr std::uint8_t kBad = 0xff;

constexpr std::array<std::uint8_t, 256> makeTable() {
  std::array<std::uint8_t, 256> t{};
  for (auto& v : t) v = kBad;
  constexpr std::string_view alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::size_t i = 0; i < alphabet.size(); ++i)
    t[static_cast<unsigned char>(alphabet[i])] = static_cast<std::uint8_t>(i);
  return t;
}

constexpr auto kTable = makeTable();

bool skipped(char c) {
  return c == '\r' || c == '\n';
}

Error illegalAt(std::size_t offset) {
  return Error("illegal base64 data at input byte " + std::to_string(offset))
      .wrap("failed to decode Base64");
}

}  // namespace

std::expected<std::string, Error> decodeBase64Message(std::string_view encoded) {
  std::string out;
  out.reserve(encoded.size() / 4 * 3);
  std::size_t i = 0;
  auto nextSignificant = [&]() {
    while (i < encoded.size() && skipped(encoded[i])) ++i;
    return i;
  };
  for (;;) {
    // One group of four characters, any of them possibly separated by CR/LF.
    std::uint32_t bits = 0;
    int have = 0;
    int padding = 0;
    while (have + padding < 4) {
      std::size_t at = nextSignificant();
      if (at == encoded.size()) {
        if (have == 0 && padding == 0) return out;  // clean end between groups
        return std::unexpected(illegalAt(at));      // group cut short
      }
      char c = encoded[at];
      if (c == '=') {
        // Padding only in the last two places of a group, after at least two characters.
        if (have < 2) return std::unexpected(illegalAt(at));
        ++padding;
        ++i;
        continue;
      }
      if (padding > 0) return std::unexpected(illegalAt(at));
      std::uint8_t v = kTable[static_cast<unsigned char>(c)];
      if (v == kBad) return std::unexpected(illegalAt(at));
      bits = bits << 6 | v;
      ++have;
      ++i;
    }
    bits <<= 6 * padding;
    out += static_cast<char>(bits >> 16 & 0xff);
    if (have >= 3) out += static_cast<char>(bits >> 8 & 0xff);
    if (have == 4) out += static_cast<char>(bits & 0xff);
    if (padding > 0) {
      // Padding ends the data: only line breaks may follow.
      std::size_t at = nextSignificant();
      if (at != encoded.size()) return std::unexpected(illegalAt(at));
      return out;
    }
  }
}

}  // namespace brokerdrain
