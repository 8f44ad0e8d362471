// The SFTP (version 3) messages that rowferry builds and reads itself, so that a large copy
// keeps several writes in flight: libssh 0.10 answers each sftp_write before the next can be
// sent.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace rowferry {

inline constexpr std::uint8_t kFxpWrite = 6;
inline constexpr std::uint8_t kFxpStatus = 101;
inline constexpr std::uint8_t kFxpExtended = 200;
inline constexpr std::uint8_t kFxpExtendedReply = 201;
// The replies we read ourselves (status, limits) are a few dozen bytes; anything longer
// than this is not one we asked for.
inline constexpr std::uint32_t kMaxReplyLength = 64 * 1024;

// A file's content goes out in requests of up to kMaxWriteChunk bytes (what OpenSSH takes),
// with up to kBytesInFlight of them unanswered: the server writes one chunk while the next
// ones are encrypted and on their way, instead of both sides waiting for each other once per
// chunk. That fills OpenSSH's 2 MiB channel window. A server that does not tell its limits
// gets requests of kPlainWriteChunk, which every server must take.
inline constexpr std::size_t kMaxWriteChunk = 255 * 1024;
inline constexpr std::size_t kPlainWriteChunk = 32 * 1024;
inline constexpr std::size_t kBytesInFlight = 2 * 1024 * 1024;

// Bytes of a write request before its data, for a file handle of `handleLength` bytes.
constexpr std::size_t writeHeaderSize(std::size_t handleLength) {
  return 4 + 1 + 4 + 4 + handleLength + 8 + 4;
}

// Fills `out` (writeHeaderSize(handle.size()) bytes) with the head of an SSH_FXP_WRITE
// request for `dataLength` bytes at `offset`: the length prefix, the type, the request id,
// the handle, the offset and the data's length. The data follows it on the wire.
void putWriteHeader(char* out, std::uint32_t id, std::string_view handle, std::uint64_t offset,
                    std::uint32_t dataLength);

struct FxpStatus {
  std::uint32_t id = 0;
  std::uint32_t code = 0;  // SSH_FX_OK, SSH_FX_FAILURE, ...
  std::string message;     // the server's own text; may be empty
};

// Reads the body of one reply (the bytes after its length prefix), which must be an
// SSH_FXP_STATUS. Servers of early drafts send no message and language tag.
std::expected<FxpStatus, common::Error> parseStatusReply(std::string_view body);

// What a server answers to "limits@openssh.com"; 0 stands for no limit.
struct FxpLimits {
  std::uint32_t id = 0;
  std::uint64_t maxPacket = 0, maxRead = 0, maxWrite = 0, maxHandles = 0;
};

// The whole SSH_FXP_EXTENDED request "limits@openssh.com", length prefix included.
std::string limitsRequest(std::uint32_t id);

// Reads the body of the SSH_FXP_EXTENDED_REPLY to limitsRequest.
std::expected<FxpLimits, common::Error> parseLimitsReply(std::string_view body);

// The data bytes per write request within the server's limits (nullopt: it told none).
std::size_t writeChunkFor(const std::optional<FxpLimits>& limits);

// How many requests of `chunk` bytes may be unanswered: kBytesInFlight, but no more than the
// 64 requests OpenSSH's sftp keeps in flight.
inline std::size_t writesInFlight(std::size_t chunk) {
  std::size_t n = kBytesInFlight / chunk;
  return n < 1 ? 1 : n > 64 ? 64 : n;
}

}  // namespace rowferry
