// Message bodies are outside input: the decoder must never crash, and what it accepts must
// decode to at most three bytes per four characters. A trailing line feed changes nothing
// (it sends the input down the decoder's road for broken lines instead of the short one).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "brokerdrain/base64.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto out = brokerdrain::decodeBase64Message(in);
  if (out && out->size() > size / 4 * 3) std::abort();
  if (!out && out.error().message.rfind(
                  "failed to decode Base64: illegal base64 data at input byte ", 0) != 0)
    std::abort();
  auto broken = brokerdrain::decodeBase64Message(std::string(in) + "\n");
  if (out.has_value() != broken.has_value() || (out && *out != *broken)) std::abort();
  return 0;
}
