#include "callpulse/ws_frame.h"

#include <cstdint>

namespace callpulse {

std::string encodeTextFrame(std::string_view payload) {
  std::uint64_t len = payload.size();
  std::string out;
  out.reserve(10 + payload.size());
  out += static_cast<char>(0x81);
  if (len <= 125) {
    out += static_cast<char>(len);
  } else if (len <= 0xFFFF) {
    out += static_cast<char>(126);
    out += static_cast<char>(len >> 8);
    out += static_cast<char>(len & 0xFF);
  } else {
    out += static_cast<char>(127);
    for (int shift = 56; shift >= 0; shift -= 8) out += static_cast<char>((len >> shift) & 0xFF);
  }
  out.append(payload);
  return out;
}

}  // namespace callpulse
