// WebSocket frames (RFC 6455, section 5.2): the ones we send and the ones clients send.
//
//   byte 0     FIN (0x80) | RSV1-3 (0x70, always 0 here: no extensions) | opcode (0x0F)
//   byte 1     MASK (0x80) | payload length 0..125; or 126, then the length in 2 bytes; or
//              127, then the length in 8 bytes (both big-endian)
//   then       the 4-byte masking key when MASK is set
//   then       the payload, XORed with the key (byte i with key[i % 4]) when masked
//
// Server frames are never masked, so one encoded message serves every client; client
// frames are always masked. Control frames (close, ping, pong) are final and carry at most
// 125 bytes.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace callpulse {

enum class Opcode : std::uint8_t {
  Continuation = 0x0,
  Text = 0x1,
  Binary = 0x2,
  Close = 0x8,
  Ping = 0x9,
  Pong = 0xA,
};

// Close status codes we send.
inline constexpr std::uint16_t kCloseProtocolError = 1002;
inline constexpr std::uint16_t kCloseInvalidPayload = 1007;  // text that is not UTF-8

// Checks UTF-8 as it arrives in pieces cut anywhere, failing at the first byte that cannot
// belong to a well-formed sequence (overlong forms, surrogates and code points past
// U+10FFFF are ill-formed), so a client's bad text is refused before its message ends.
class Utf8Checker {
 public:
  // False once the bytes so far cannot begin valid UTF-8; it stays false.
  bool feed(std::string_view bytes);
  // True when the bytes so far are whole characters.
  bool complete() const { return need_ == 0 && !bad_; }
  void reset() { *this = Utf8Checker(); }

 private:
  int need_ = 0;                        // continuation bytes still to come
  std::uint8_t lo_ = 0x80, hi_ = 0xBF;  // the range the next continuation byte must be in
  bool bad_ = false;
};

// A close code a peer may send us: the ones defined for use on the wire, the registered
// ones, and those for libraries (3000-3999) and private use (4000-4999).
bool isValidCloseCode(std::uint16_t code);

// The close frame that answers a client's close with `payload` (unmasked): its code echoed
// when the payload is empty (an empty close) or a valid code with a UTF-8 reason; 1002 for
// a one-byte payload or a code that may not be sent; 1007 for a reason that is not UTF-8.
std::string answerClose(std::string_view payload);

// One final text frame, unmasked, in the smallest length form.
std::string encodeTextFrame(std::string_view payload);

// A control frame as a server sends it; `payload` is cut to 125 bytes.
std::string encodeControlFrame(Opcode opcode, std::string_view payload = {});

// A close frame carrying `code`.
std::string encodeCloseFrame(std::uint16_t code);

struct ControlFrame {
  Opcode opcode;
  std::string payload;  // unmasked
};

// Reads the frames a client sends, from bytes cut anywhere. Data frames are checked and
// their payloads skipped without being kept, so no message is too large; control frames
// are handed back whole.
class ClientFrameReader {
 public:
  // Consumes `bytes`, appending each complete control frame to `controls`; after a close
  // frame the rest is ignored, now and later. Fails with the close code to send:
  // kCloseProtocolError on a frame the protocol forbids (unmasked, reserved bits or
  // opcodes, a fragmented or oversized control frame, a continuation without a message or
  // a new message inside a fragmented one, a length with its top bit set);
  // kCloseInvalidPayload as soon as a text message, whole or fragmented, is not UTF-8.
  // Nothing may be fed after a failure.
  std::expected<void, std::uint16_t> feed(std::string_view bytes,
                                          std::vector<ControlFrame>& controls);

 private:
  std::expected<void, std::uint16_t> startFrame();

  std::array<std::uint8_t, 14> header_{};
  std::size_t headerHave_ = 0;
  bool inPayload_ = false;
  std::uint64_t remaining_ = 0;
  std::array<std::uint8_t, 4> mask_{};
  std::size_t maskAt_ = 0;
  Opcode opcode_ = Opcode::Continuation;
  bool fin_ = false;
  bool inMessage_ = false;  // a fragmented data message has begun and not ended
  bool inText_ = false;     // the data message being read is text
  bool closed_ = false;     // a close frame has been read
  Utf8Checker text_;        // the text message so far
  std::string control_;     // the control frame's payload so far
};

}  // namespace callpulse
