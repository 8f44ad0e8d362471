#include "brokerdrain/base64.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>

namespace brokerdrain {
namespace {

constexpr std::uint8_t kBad = 0xff;

constexpr std::array<std::uint8_t, 256> makeTable() {
  std::array<std::uint8_t, 256> t{};
  for (auto& v : t) v = kBad;
  constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::size_t i = 0; i < kAlphabet.size(); ++i)
    t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::uint8_t>(i);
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

// The common case: whole groups without line breaks. Returns nothing on anything else,
// and the careful decoder below then finds the error and its offset.
std::optional<std::string> decodeUnbroken(std::string_view in) {
  if (in.empty()) return std::string();
  if (in.size() % 4 != 0 || std::memchr(in.data(), '\n', in.size()) ||
      std::memchr(in.data(), '\r', in.size()))
    return std::nullopt;
  std::string out(in.size() / 4 * 3, '\0');
  char* o = out.data();
  const auto* p = reinterpret_cast<const unsigned char*>(in.data());
  const auto* end = p + in.size();
  // The last group may be padded.
  const auto* body = in.size() >= 4 && in.back() == '=' ? end - 4 : end;
  for (; p < body; p += 4) {
    std::uint32_t a = kTable[p[0]], b = kTable[p[1]], c = kTable[p[2]], d = kTable[p[3]];
    if (a == kBad || b == kBad || c == kBad || d == kBad) return std::nullopt;
    std::uint32_t bits = a << 18 | b << 12 | c << 6 | d;
    *o++ = static_cast<char>(bits >> 16);
    *o++ = static_cast<char>(bits >> 8 & 0xff);
    *o++ = static_cast<char>(bits & 0xff);
  }
  if (body != end) {  // "xx==" or "xxx="
    std::uint32_t a = kTable[p[0]], b = kTable[p[1]];
    bool two = p[2] == '=';
    std::uint32_t c = two ? 0 : kTable[p[2]];
    if (a == kBad || b == kBad || c == kBad || (two && p[3] != '=')) return std::nullopt;
    std::uint32_t bits = a << 18 | b << 12 | c << 6;
    *o++ = static_cast<char>(bits >> 16);
    if (!two) *o++ = static_cast<char>(bits >> 8 & 0xff);
  }
  out.resize(static_cast<std::size_t>(o - out.data()));
  return out;
}

}  // namespace

std::expected<std::string, Error> decodeBase64Message(std::string_view encoded) {
  if (auto fast = decodeUnbroken(encoded)) return std::move(*fast);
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
