// Frames of the softswitch's event socket (plain-text event format).
//
// A frame is a header block followed by an optional body:
//
//   Name: value\n          header lines, each up to and including a line feed
//   Name: value\r\n        (trailing CR and LF are dropped)
//   \n                     an empty line ends the header block
//   <Content-Length bytes> the body, present when Content-Length is a positive number;
//                          its lines ("Name: value") land in the same map as the headers
//
// Names are case-sensitive; a later line replaces an earlier one of the same name, body
// lines included. Values are kept as they arrive apart from trimmed white space.
//
// This unit knows nothing of sockets: it reads through a byte source, so that tests and
// the fuzzer can feed it any byte stream cut into any reads.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace callpulse {

using Frame = std::unordered_map<std::string, std::string>;

// Fills up to `len` bytes of `buf`; returns how many, or 0 at the end of the stream or on
// any failure (the reader treats both alike).
using ByteSource = std::function<std::size_t(char* buf, std::size_t len)>;

// A read buffer in front of a byte source (4096 bytes, as the event socket client uses).
class BufferedReader {
 public:
  explicit BufferedReader(ByteSource source, std::size_t bufferSize = 4096);

  // Appends bytes up to and including the next line feed to `line` (cleared first).
  // False when the stream ends before a line feed; `line` then holds what did arrive.
  bool readLine(std::string& line);

  // Reads exactly `n` bytes unless the stream ends first; returns the bytes that arrived.
  std::string readExactly(std::size_t n);

  // Marks the start of a frame: from here on frameBegunAt() tells when its first byte came
  // in, so that a frame that stops half-way can be told from a quiet stream.
  void beginFrame();
  // When the first byte of the frame begun last was read from the source; nothing while
  // none has arrived.
  std::optional<std::chrono::steady_clock::time_point> frameBegunAt() const {
    return frameBegunAt_;
  }

 private:
  bool fill();

  ByteSource source_;
  std::string buf_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  bool ended_ = false;
  std::chrono::steady_clock::time_point filledAt_{};
  std::optional<std::chrono::steady_clock::time_point> frameBegunAt_;
};

// What the stream held next: a whole frame, the end of the stream between frames, or a frame
// the end of the stream cut short (in its header block, or in its body).
struct FrameRead {
  enum class Kind { Whole, Ended, CutShort };
  Kind kind = Kind::Ended;
  Frame frame;       // Whole: the frame, body lines included
  std::string body;  // Whole: the body as it came (empty without one)
  // CutShort in the body: the length its header promised and the bytes that came.
  long long bodyPromised = 0;
  std::size_t bodyArrived = 0;
};

// The next frame and how the read ended. A frame cut short is never handed on: the lines
// that did arrive may hold a number cut in the middle.
FrameRead nextFrame(BufferedReader& reader);

// The next whole frame, or nothing when the stream ended or failed, also in the middle of a
// frame.
std::optional<Frame> readFrame(BufferedReader& reader);

// Stores every line of `body` that holds a colon into `frame` as name and value.
void parseBody(std::string_view body, Frame& frame);

// The leading decimal integer of `text` (optional sign, then digits), 0 when there is none;
// saturates instead of overflowing.
long long leadingInteger(std::string_view text);

}  // namespace callpulse
