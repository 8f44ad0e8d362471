// The parsers of the SFTP replies we read ourselves, over arbitrary bytes: they must never
// crash, a status message they accept must lie within the reply, and a limits reply they
// accept must give a usable request size.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "rowferry/sftp_wire.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  auto status = rowferry::parseStatusReply(body);
  if (status && status->message.size() + 9 > size) std::abort();
  if (auto limits = rowferry::parseLimitsReply(body)) {
    std::size_t chunk = rowferry::writeChunkFor(*limits);
    if (chunk == 0 || chunk > rowferry::kMaxWriteChunk || rowferry::writesInFlight(chunk) == 0)
      std::abort();
  }
  return 0;
}
