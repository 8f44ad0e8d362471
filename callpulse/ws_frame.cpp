#include "callpulse/ws_frame.h"

#include <algorithm>

namespace callpulse {
namespace {

std::string encodeFrame(std::uint8_t first, std::string_view payload) {
  std::uint64_t len = payload.size();
  std::string out;
  out.reserve(10 + payload.size());
  out += static_cast<char>(first);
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

bool isControl(Opcode op) {
  return (static_cast<std::uint8_t>(op) & 0x8) != 0;
}

}  // namespace

std::string encodeTextFrame(std::string_view payload) {
  return encodeFrame(0x80 | static_cast<std::uint8_t>(Opcode::Text), payload);
}

std::string encodeControlFrame(Opcode opcode, std::string_view payload) {
  return encodeFrame(0x80 | static_cast<std::uint8_t>(opcode), payload.substr(0, 125));
}

std::string encodeCloseFrame(std::uint16_t code) {
  const char body[2] = {static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
  return encodeControlFrame(Opcode::Close, std::string_view(body, 2));
}

std::expected<void, std::uint16_t> ClientFrameReader::startFrame() {
  auto fail = std::unexpected(kCloseProtocolError);
  fin_ = (header_[0] & 0x80) != 0;
  if ((header_[0] & 0x70) != 0) return fail;
  auto code = header_[0] & 0x0F;
  switch (code) {
    case 0x0:
    case 0x1:
    case 0x2:
    case 0x8:
    case 0x9:
    case 0xA:
      break;
    default:
      return fail;
  }
  opcode_ = static_cast<Opcode>(code);
  std::uint64_t len = header_[1] & 0x7F;
  std::size_t at = 2;
  if (len == 126) {
    len = std::uint64_t(header_[2]) << 8 | header_[3];
    at = 4;
  } else if (len == 127) {
    len = 0;
    for (std::size_t i = 2; i < 10; ++i) len = len << 8 | header_[i];
    if (len >> 63) return fail;
    at = 10;
  }
  std::copy_n(header_.begin() + at, 4, mask_.begin());
  if (isControl(opcode_)) {
    if (!fin_ || len > 125) return fail;
    control_.clear();
  } else if (opcode_ == Opcode::Continuation) {
    if (!inMessage_) return fail;
  } else if (inMessage_) {
    return fail;
  }
  remaining_ = len;
  maskAt_ = 0;
  inPayload_ = true;
  return {};
}

std::expected<void, std::uint16_t> ClientFrameReader::feed(std::string_view bytes,
                                                           std::vector<ControlFrame>& controls) {
  while (true) {
    if (!inPayload_) {
      // The header's size is known once its second byte is in.
      std::size_t need = 2;
      if (headerHave_ >= 2) {
        std::uint8_t len7 = header_[1] & 0x7F;
        // Clients must mask: an unmasked frame is refused as soon as it shows.
        if ((header_[1] & 0x80) == 0) return std::unexpected(kCloseProtocolError);
        need = 2 + (len7 == 126 ? 2 : len7 == 127 ? 8 : 0) + 4;
      }
      if (headerHave_ < need) {
        if (bytes.empty()) return {};
        std::size_t n = std::min(need - headerHave_, bytes.size());
        std::copy_n(bytes.begin(), n, header_.begin() + headerHave_);
        headerHave_ += n;
        bytes.remove_prefix(n);
        continue;
      }
      headerHave_ = 0;
      if (auto ok = startFrame(); !ok) return ok;
    }
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(remaining_, bytes.size()));
    if (isControl(opcode_)) {
      for (std::size_t i = 0; i < n; ++i)
        control_ += static_cast<char>(static_cast<std::uint8_t>(bytes[i]) ^ mask_[maskAt_++ % 4]);
    }
    bytes.remove_prefix(n);
    remaining_ -= n;
    if (remaining_ > 0) return {};
    inPayload_ = false;
    if (isControl(opcode_)) {
      controls.push_back({opcode_, std::move(control_)});
      control_.clear();
    } else {
      inMessage_ = !fin_;
    }
  }
}

}  // namespace callpulse
