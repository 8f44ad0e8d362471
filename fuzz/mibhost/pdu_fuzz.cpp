// The AgentX PDU decoder over arbitrary bytes: it must never crash, and what it accepts must
// survive a re-encode and decode unchanged. For a Response, the bindings' encodedSize (which
// keeps our answers within the master's limit) must add up to the encoded length.
#include <cstdint>
#include <cstdlib>

#include "mibhost/agentx/pdu.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace mibhost::agentx;
  std::span<const std::uint8_t> bytes(data, size);
  auto pdu = decodePdu(bytes);
  if (!pdu) return 0;
  auto again = encodePdu(*pdu);
  auto back = decodePdu(again);
  if (!back) std::abort();
  if (encodePdu(*back) != again) std::abort();
  if (pdu->header.type == PduType::Response) {
    std::size_t size = kHeaderSize + kResponseFixedSize;
    for (const auto& vb : pdu->varbinds) size += encodedSize(vb);
    if (size != again.size()) std::abort();
  }
  return 0;
}
