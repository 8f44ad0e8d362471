// The bytes of one WebSocket text message as a server sends it (RFC 6455, section 5.2):
// a single final frame, unmasked, so the same bytes serve every client.
//
//   byte 0     0x81: FIN set, opcode 1 (text)
//   byte 1     payload length 0..125; or 126, then the length in 2 bytes; or 127, then the
//              length in 8 bytes (both big-endian, the smallest form that fits); mask bit 0
//   then       the payload
#pragma once

#include <string>
#include <string_view>

namespace callpulse {

std::string encodeTextFrame(std::string_view payload);

}  // namespace callpulse
