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

bool Utf8Checker::feed(std::string_view bytes) {
  for (char ch : bytes) {
    if (bad_) return false;
    auto b = static_cast<std::uint8_t>(ch);
    if (need_ > 0) {
      if (b < lo_ || b > hi_) {
        bad_ = true;
        return false;
      }
      lo_ = 0x80, hi_ = 0xBF;
      --need_;
    } else if (b < 0x80) {
      continue;
    } else if (b >= 0xC2 && b <= 0xDF) {
      need_ = 1;
    } else if (b >= 0xE0 && b <= 0xEF) {
      need_ = 2;
      if (b == 0xE0) lo_ = 0xA0;  // below: overlong
      if (b == 0xED) hi_ = 0x9F;  // above: UTF-16 surrogates
    } else if (b >= 0xF0 && b <= 0xF4) {
      need_ = 3;
      if (b == 0xF0) lo_ = 0x90;  // below: overlong
      if (b == 0xF4) hi_ = 0x8F;  // above: past U+10FFFF
    } else {
      bad_ = true;  // a lone continuation byte, C0/C1 (overlong) or F5-FF
      return false;
    }
  }
  return !bad_;
}

bool isValidCloseCode(std::uint16_t code) {
  // 1004 is reserved; 1005, 1006 and 1015 stand for "no code", "closed without a close
  // frame" and "TLS failed" and must never be sent. 1012 (service restart), 1013 (try
  // again later) and 1014 (bad gateway) came after RFC 6455 but are assigned in IANA's
  // registry of close codes, which is where 1000-2999 are defined, so a peer may send
  // them; 1016-2999 are unassigned and mean nothing yet. Below 1000 and from 5000 on
  // nothing is defined.
  if (code >= 1000 && code <= 1003) return true;
  if (code >= 1007 && code <= 1014) return true;
  return code >= 3000 && code <= 4999;
}

std::string answerClose(std::string_view payload) {
  if (payload.empty()) return encodeControlFrame(Opcode::Close);
  if (payload.size() == 1) return encodeCloseFrame(kCloseProtocolError);
  auto code = static_cast<std::uint16_t>(static_cast<std::uint8_t>(payload[0]) << 8 |
                                         static_cast<std::uint8_t>(payload[1]));
  if (!isValidCloseCode(code)) return encodeCloseFrame(kCloseProtocolError);
  Utf8Checker reason;
  if (!reason.feed(payload.substr(2)) || !reason.complete())
    return encodeCloseFrame(kCloseInvalidPayload);
  return encodeCloseFrame(code);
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
  } else {
    inText_ = opcode_ == Opcode::Text;
    text_.reset();
  }
  remaining_ = len;
  maskAt_ = 0;
  inPayload_ = true;
  return {};
}

std::expected<void, std::uint16_t> ClientFrameReader::feed(std::string_view bytes,
                                                           std::vector<ControlFrame>& controls) {
  while (!closed_) {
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
    } else if (inText_) {
      // Text is checked as it comes, piece by piece, and then passed over like binary.
      char plain[512];
      for (std::size_t at = 0; at < n; at += sizeof plain) {
        std::size_t len = std::min(sizeof plain, n - at);
        for (std::size_t i = 0; i < len; ++i)
          plain[i] =
              static_cast<char>(static_cast<std::uint8_t>(bytes[at + i]) ^ mask_[maskAt_++ % 4]);
        if (!text_.feed(std::string_view(plain, len))) return std::unexpected(kCloseInvalidPayload);
      }
    }
    bytes.remove_prefix(n);
    remaining_ -= n;
    if (remaining_ > 0) return {};
    inPayload_ = false;
    if (isControl(opcode_)) {
      closed_ = opcode_ == Opcode::Close;
      controls.push_back({opcode_, std::move(control_)});
      control_.clear();
    } else {
      inMessage_ = !fin_;
      // A text message may not end inside a character.
      if (fin_ && inText_ && !text_.complete()) return std::unexpected(kCloseInvalidPayload);
    }
  }
  return {};
}

}  // namespace callpulse
