// Any byte stream, cut into reads of any sizes, through the event-socket frame reader.
// The first bytes choose the buffer size and the read sizes; the rest is the stream.
#include <cstddef>
#include <cstdint>
#include <string>

#include "callpulse/frame_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 4) return 0;
  std::size_t bufferSize = 1 + (data[0] | data[1] << 8) % 8192;
  std::string cuts(reinterpret_cast<const char*>(data + 2), 2);
  std::string stream(reinterpret_cast<const char*>(data + 4), size - 4);

  std::size_t pos = 0, read = 0;
  callpulse::BufferedReader reader(
      [&](char* buf, std::size_t len) -> std::size_t {
        std::size_t want = 1 + static_cast<unsigned char>(cuts[read++ % 2]);
        std::size_t n = std::min({len, want, stream.size() - pos});
        std::copy_n(stream.data() + pos, n, buf);
        pos += n;
        return n;
      },
      bufferSize);
  std::size_t frames = 0;
  while (auto frame = callpulse::readFrame(reader)) {
    for (const auto& [name, value] : *frame) {
      // Names and values never keep surrounding blanks or line breaks.
      if (!name.empty() && (name.front() == ' ' || name.back() == '\n')) __builtin_trap();
      if (!value.empty() && (value.front() == ' ' || value.back() == '\n')) __builtin_trap();
    }
    if (++frames > stream.size() + 1) __builtin_trap();  // every frame consumes bytes
  }
  if (pos != stream.size()) __builtin_trap();  // the reader stops only at the end
  return 0;
}
