// The two SFTP (version 3) messages that rowferry builds and reads itself, so that a large
// copy keeps several writes in flight: libssh 0.10 answers each sftp_write before the next
// can be sent.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "common/error.h"

namespace rowferry {

inline constexpr std::uint8_t kFxpWrite = 6;
inline constexpr std::uint8_t kFxpStatus = 101;
// A status reply is a few dozen bytes; anything longer than this is not one we asked for.
inline constexpr std::uint32_t kMaxStatusLength = 64 * 1024;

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

}  // namespace rowferry
