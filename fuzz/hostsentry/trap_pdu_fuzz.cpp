// Decodes arbitrary bytes as an SNMPv2c trap message; whatever decodes must encode again
// and decode to the same message. Also takes the input as OID text.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "hostsentry/trap_pdu.h"

using namespace hostsentry;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto m = decodeTrapMessage({data, size});
  if (m) {
    auto again = encodeTrapMessage(*m);
    if (!again) std::abort();
    auto back = decodeTrapMessage(*again);
    if (!back || !(*back == *m)) std::abort();
  }
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto arcs = parseOid(text)) {
    auto back = parseOid(formatOid(*arcs));
    if (!back || *back != *arcs) std::abort();
  }
  return 0;
}
