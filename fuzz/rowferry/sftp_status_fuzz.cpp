// The SFTP status reply parser over arbitrary bytes: it must never crash, and a message it
// accepts must lie within the reply.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "rowferry/sftp_wire.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  auto status = rowferry::parseStatusReply(body);
  if (status && status->message.size() + 9 > size) std::abort();
  return 0;
}
