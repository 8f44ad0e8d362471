// Frames from a broker are outside input: decoding must never crash, what decodes must
// survive a re-encode and decode unchanged, and a frame decoded after a first look at half
// of it (passing back what that look searched) must come out the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "brokerdrain/stomp/frame.h"

using namespace brokerdrain::stomp;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  Version v = static_cast<Version>(data[0] % 3);
  std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::size_t pos = 0;
  while (pos < input.size()) {
    auto d = decodeFrame(input.substr(pos), v, 4096);
    if (!d) break;
    if (d->consumed == 0 && !d->frame) break;  // partial: would wait for more
    if (d->consumed > input.size() - pos) std::abort();
    if (d->frame) {
      std::string_view whole = input.substr(pos, d->consumed);
      auto half = decodeFrame(whole.substr(0, whole.size() / 2), v, 4096);
      if (!half || half->frame) std::abort();
      auto rest = decodeFrame(whole, v, 4096, half->searched);
      if (!rest || !rest->frame || rest->consumed != d->consumed ||
          rest->frame->body != d->frame->body || rest->frame->headers != d->frame->headers)
        std::abort();
    }
    pos += d->consumed;
    if (!d->frame) continue;
    auto again = decodeFrame(encodeFrame(*d->frame, v), v, 1 << 20);
    // 1.2 headers carry every byte (1.0 has no escapes, 1.1 none for CR), so check those.
    if (v == Version::V1_2 && d->frame->command != "CONNECT" && d->frame->command != "CONNECTED") {
      if (!again || !again->frame || again->frame->body != d->frame->body ||
          again->frame->headers.size() < d->frame->headers.size())
        std::abort();
      for (std::size_t i = 0; i < d->frame->headers.size(); ++i)
        if (again->frame->headers[i] != d->frame->headers[i]) std::abort();
    }
  }
  return 0;
}
