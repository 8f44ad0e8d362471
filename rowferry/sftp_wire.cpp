#include "rowferry/sftp_wire.h"

#include <cstring>

namespace rowferry {

namespace {

char* putU32(char* p, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) *p++ = static_cast<char>((v >> shift) & 0xff);
  return p;
}

char* putU64(char* p, std::uint64_t v) {
  p = putU32(p, static_cast<std::uint32_t>(v >> 32));
  return putU32(p, static_cast<std::uint32_t>(v));
}

// Takes big-endian fields off the front of a reply.
struct Reader {
  std::string_view rest;
  bool u32(std::uint32_t& v) {
    if (rest.size() < 4) return false;
    v = 0;
    for (int i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(rest[i]);
    rest.remove_prefix(4);
    return true;
  }
  bool string(std::string_view& s) {
    std::uint32_t n;
    if (!u32(n) || n > rest.size()) return false;
    s = rest.substr(0, n);
    rest.remove_prefix(n);
    return true;
  }
};

}  // namespace

void putWriteHeader(char* out, std::uint32_t id, std::string_view handle, std::uint64_t offset,
                    std::uint32_t dataLength) {
  // The length prefix counts everything after itself, the data included.
  auto length = static_cast<std::uint32_t>(writeHeaderSize(handle.size()) - 4 + dataLength);
  char* p = putU32(out, length);
  *p++ = static_cast<char>(kFxpWrite);
  p = putU32(p, id);
  p = putU32(p, static_cast<std::uint32_t>(handle.size()));
  std::memcpy(p, handle.data(), handle.size());
  p = putU64(p + handle.size(), offset);
  putU32(p, dataLength);
}

std::expected<FxpStatus, common::Error> parseStatusReply(std::string_view body) {
  if (body.empty()) return std::unexpected(common::Error("empty reply"));
  auto type = static_cast<std::uint8_t>(body[0]);
  if (type != kFxpStatus)
    return std::unexpected(common::Error("unexpected reply of type " + std::to_string(type)));
  Reader r{body.substr(1)};
  FxpStatus s;
  if (!r.u32(s.id) || !r.u32(s.code)) return std::unexpected(common::Error("truncated status"));
  std::string_view message, language;
  if (!r.rest.empty()) {
    if (!r.string(message) || !r.string(language))
      return std::unexpected(common::Error("truncated status"));
    s.message = message;
  }
  return s;
}

}  // namespace rowferry
