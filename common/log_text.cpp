#include "common/log_text.h"

#include <cstdio>

namespace common {
namespace {

// One escape, from a printf format of a single unsigned number.
std::string hex(const char* format, unsigned value) {
  char buf[16];
  std::snprintf(buf, sizeof buf, format, value);
  return buf;
}

// Length of the valid UTF-8 sequence at `text[i]`, or 0 when there is none.
std::size_t utf8Length(std::string_view text, std::size_t i) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char c = byte(i);
  std::size_t n = 0;
  unsigned char low = 0x80, high = 0xBF;  // bounds of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) low = 0xA0;
    if (c == 0xED) high = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) low = 0x90;
    if (c == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  if (i + n > text.size()) return 0;
  if (byte(i + 1) < low || byte(i + 1) > high) return 0;
  for (std::size_t k = 2; k < n; ++k)
    if ((byte(i + k) & 0xC0) != 0x80) return 0;
  return n;
}

// The code point of a valid sequence of length 2 or 3.
unsigned codePoint(std::string_view text, std::size_t i, std::size_t n) {
  auto byte = [&](std::size_t k) {
    return static_cast<unsigned>(static_cast<unsigned char>(text[k]));
  };
  if (n == 2) return ((byte(i) & 0x1F) << 6) | (byte(i + 1) & 0x3F);
  return ((byte(i) & 0x0F) << 12) | ((byte(i + 1) & 0x3F) << 6) | (byte(i + 2) & 0x3F);
}

}  // namespace

void appendLogText(std::string& out, std::string_view text, std::size_t limit) {
  auto plain = [&](std::size_t k) {
    const auto c = static_cast<unsigned char>(text[k]);
    return c >= 0x20 && c < 0x7F;
  };
  std::size_t i = 0;
  while (i < text.size() && i < limit) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (plain(i)) {
      // Plain ASCII runs are copied in one go.
      std::size_t end = i + 1;
      while (end < text.size() && end < limit && plain(end)) ++end;
      out.append(text.substr(i, end - i));
      i = end;
      continue;
    }
    const std::size_t n = c < 0x80 ? 1 : utf8Length(text, i);
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (n <= 1) {
      // A control character, or a byte outside any valid sequence.
      out += hex("\\x%02X", c);
    } else if (i + n > limit) {
      break;  // a character cut by the limit is left out whole
    } else if (unsigned cp = n <= 3 ? codePoint(text, i, n) : 0;
               (cp >= 0x80 && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029) {
      out += hex("\\u%04X", cp);
    } else {
      out.append(text.substr(i, n));
    }
    i += n <= 1 ? 1 : n;
  }
  if (i < text.size()) out += "...(" + std::to_string(text.size()) + " bytes)";
}

std::string logText(std::string_view text, std::size_t limit) {
  std::string out;
  out.reserve(std::min(text.size(), limit) + 8);
  appendLogText(out, text, limit);
  return out;
}

}  // namespace common
