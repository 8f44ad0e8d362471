// STOMP 1.0, 1.1 and 1.2 frames: pure encode and decode functions over bytes.
//
// A frame on the wire:
//
//   COMMAND EOL
//   name:value EOL        zero or more headers
//   EOL                   end of the headers
//   body NUL              body: content-length bytes when that header is given,
//                         otherwise everything up to the first NUL
//
// EOL is LF, or CR LF (1.2). Between frames a peer may send bare EOLs: those are
// heart-beats. Header names and values are escaped in 1.1 and 1.2, except in the CONNECT
// and CONNECTED frames:
//
//   \\ -> backslash   \n -> LF   \c -> colon   \r -> CR (1.2 only)
//
// Any other backslash sequence is a protocol error. Repeated headers: the first wins.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"

namespace brokerdrain::stomp {

enum class Version { V1_0, V1_1, V1_2 };

// "1.0", "1.1" or "1.2"; nothing for any other text.
std::optional<Version> parseVersion(std::string_view text);

struct Frame {
  std::string command;
  std::vector<std::pair<std::string, std::string>> headers;  // in wire order
  std::string body;

  // The value of the first header with this name, or null.
  const std::string* header(std::string_view name) const;
};

// Escapes a header name or value for `version` (no change for 1.0).
std::string escapeHeader(std::string_view text, Version version);

// The kinds of the decoding errors. A frame over the reader's limit is a message it refuses;
// anything else breaks the protocol and ends the connection.
enum class FrameError { TooLarge = 1, Malformed };

// Undoes escapeHeader; an undefined escape sequence is an error (FrameError::Malformed).
std::expected<std::string, common::Error> unescapeHeader(std::string_view text, Version version);

// The frame's bytes, NUL included. Bodies go out with a content-length header, so they
// may hold NUL bytes; the caller's headers are written first, in order.
std::string encodeFrame(const Frame& frame, Version version);

// One heart-beat as sent between frames.
inline constexpr std::string_view kHeartBeat = "\n";

struct Decoded {
  // Bytes of the input used up: leading heart-beat EOLs plus the frame, if one was whole.
  std::size_t consumed = 0;
  // A whole frame, or nothing when the input holds only heart-beats or a partial frame.
  std::optional<Frame> frame;
  // Without a frame: bytes of the input already searched in vain for the NUL that ends a
  // body without content-length. Passed back as `searched` once more bytes have arrived,
  // so that a large body is searched once rather than again for every read.
  std::size_t searched = 0;
};

// Decodes the first frame of `input`. A partial frame is not an error: the result
// then consumes only leading heart-beats and the caller reads more. A frame (or a header
// section still without end) longer than `maxFrameBytes` is a FrameError::TooLarge ("frame
// too large: at least N bytes"); any other error is FrameError::Malformed. `searched` is the
// previous call's Decoded::searched for the same input start (0 when unknown).
std::expected<Decoded, common::Error> decodeFrame(std::string_view input, Version version,
                                                  std::size_t maxFrameBytes,
                                                  std::size_t searched = 0);

}  // namespace brokerdrain::stomp
