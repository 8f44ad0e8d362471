// Any bytes a WebSocket client may send, cut into reads of any sizes, through the reader
// of client frames. The first byte chooses the read size; the rest is the stream.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "callpulse/ws_frame.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  std::size_t cut = 1 + data[0];
  std::string_view stream(reinterpret_cast<const char*>(data + 1), size - 1);

  callpulse::ClientFrameReader reader;
  std::vector<callpulse::ControlFrame> controls;
  for (std::size_t at = 0; at < stream.size(); at += cut) {
    if (!reader.feed(stream.substr(at, cut), controls)) break;
  }
  for (const auto& c : controls) {
    // Control frames are whole, final and short.
    if (c.payload.size() > 125) __builtin_trap();
    auto op = static_cast<std::uint8_t>(c.opcode);
    if (op != 0x8 && op != 0x9 && op != 0xA) __builtin_trap();
  }
  // Every control frame costs at least its 6 header bytes.
  if (controls.size() * 6 > stream.size()) __builtin_trap();
  return 0;
}
