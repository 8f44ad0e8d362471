/*
 * Builds SFTP write and limits requests and reads status and limits replies by hand, every number
 * big-endian. putU32 and putU64 write into a buffer the caller has sized and return the position
 * after the field. Reader takes fields off the front of a reply and returns false on a short one,
 * which the parse functions turn into an error. writeChunkFor turns a parsed limits reply into the
 * data size of each write.
 */
#include "rowferry/sftp_wire.h"

#include <algorithm>
#include <cstring>

namespace rowferry {

namespace {

char* putU32(char* p, std::uint32_t v) {
  // Writes the most significant byte first, so 0x01020304 becomes the bytes 01 02 03 04; the
  // caller must leave four bytes of room.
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
  bool u64(std::uint64_t& v) {
    std::uint32_t hi, lo;
    if (!u32(hi) || !u32(lo)) return false;
    v = (std::uint64_t{hi} << 32) | lo;
    return true;
  }
  bool string(std::string_view& s) {
    std::uint32_t n;
    // Checking the declared length against what is left keeps substr and remove_prefix inside the
    // reply.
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
  // Skips past the handle bytes just copied before the offset is written.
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
  // A status that ends after its code is accepted with an empty message.
  if (!r.rest.empty()) {
    if (!r.string(message) || !r.string(language))
      return std::unexpected(common::Error("truncated status"));
    s.message = message;
  }
  return s;
}

std::string limitsRequest(std::uint32_t id) {
  constexpr std::string_view kName = "limits@openssh.com";
  // 31 bytes in all, so the length prefix written next is 27.
  std::string out(4 + 1 + 4 + 4 + kName.size(), '\0');
  char* p = putU32(out.data(), static_cast<std::uint32_t>(out.size() - 4));
  *p++ = static_cast<char>(kFxpExtended);
  p = putU32(p, id);
  p = putU32(p, static_cast<std::uint32_t>(kName.size()));
  std::memcpy(p, kName.data(), kName.size());
  return out;
}

std::expected<FxpLimits, common::Error> parseLimitsReply(std::string_view body) {
  if (body.empty() || static_cast<std::uint8_t>(body[0]) != kFxpExtendedReply)
    return std::unexpected(common::Error("no limits reply"));
  Reader r{body.substr(1)};
  FxpLimits l;
  if (!r.u32(l.id) || !r.u64(l.maxPacket) || !r.u64(l.maxRead) || !r.u64(l.maxWrite) ||
      !r.u64(l.maxHandles))
    return std::unexpected(common::Error("truncated limits reply"));
  return l;
}

std::size_t writeChunkFor(const std::optional<FxpLimits>& limits) {
  if (!limits) return kPlainWriteChunk;
  std::uint64_t chunk = kMaxWriteChunk;
  if (limits->maxWrite != 0) chunk = std::min(chunk, limits->maxWrite);
  // A whole request must fit into one packet; 1 KiB leaves room for its header (a handle
  // may have up to 256 bytes), as OpenSSH reckons it.
  if (limits->maxPacket > 2048) chunk = std::min(chunk, limits->maxPacket - 1024);
  return static_cast<std::size_t>(std::max<std::uint64_t>(chunk, 1));
}

}  // namespace rowferry
