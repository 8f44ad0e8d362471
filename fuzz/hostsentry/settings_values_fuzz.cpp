// The integer and real parsers of the settings file over arbitrary text; an integer that
// parses must print back to a text that parses to the same value.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "hostsentry/settings.h"

using namespace hostsentry;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto v = parseIniInteger(text)) {
    auto back = parseIniInteger(std::to_string(*v));
    if (!back || *back != *v) std::abort();
  }
  (void)parseIniFloat(text);
  return 0;
}
