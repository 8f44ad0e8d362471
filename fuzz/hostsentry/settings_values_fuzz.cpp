// The settings file's reader and its integer and real parsers over arbitrary text; an
// integer that parses must print back to a text that parses to the same value, and every
// value read from a section must be free of surrounding blanks.
#include <cctype>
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
  if (auto section = parseIniSection(text, "HOSTSENTRY")) {
    for (const auto& [name, value] : *section) {
      if (!value.empty() && (std::isspace(static_cast<unsigned char>(value.front())) ||
                             std::isspace(static_cast<unsigned char>(value.back()))))
        std::abort();
    }
  }
  return 0;
}
