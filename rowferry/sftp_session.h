// SFTP connections to destination hosts, and the copy of one local file to a remote path.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "common/error.h"
#include "rowferry/settings.h"

namespace rowferry {

using common::Error;

inline constexpr const char* kDefaultSftpUser = "filesync";
inline constexpr const char* kDefaultSftpKeyFile = "/root/.ssh/filesync_rsa";

// One SSH connection with an SFTP client on it; closes both when destroyed.
class SftpSession {
 public:
  struct Handles;
  explicit SftpSession(std::unique_ptr<Handles> h);
  ~SftpSession();
  SftpSession(const SftpSession&) = delete;
  SftpSession& operator=(const SftpSession&) = delete;
  Handles& handles() { return *h_; }

 private:
  std::unique_ptr<Handles> h_;
};

using SftpSlot = std::unique_ptr<SftpSession>;

// The known-hosts file used when the settings name none: ~/.ssh/known_hosts of the user.
std::string defaultKnownHostsFile();

// Opens a new connection to the destination's host on port 22, authenticating with its
// private key only and accepting the host only when its key is listed in `knownHostsFile`.
std::expected<SftpSlot, Error> openSftpConnection(const DbConfig& dest,
                                                  const std::string& knownHostsFile);

// Keeps the slot's connection when it still answers, else closes it and puts a new one in
// the slot, calling `reconnecting` (if given) before it tries. On error the slot is left
// empty; an error of kind ShortageKind::LocalShortage says this host lacked descriptors or
// memory for the attempt.
std::expected<void, Error> ensureSftpConnection(SftpSlot& slot, const DbConfig& dest,
                                                const std::string& knownHostsFile,
                                                const std::function<void()>& reconnecting = {});

// The SSH connection's socket (its TCP options show how a silent host is noticed).
int sshSocket(SftpSession& session);

// Whether the connection is still up as far as libssh knows, without a round trip (after a
// failed copy: was it the connection?).
bool isOpen(SftpSession& session);

// The name a copy is written under before it replaces `destPath`: in the same directory,
// short enough wherever the target's name fits, and the same for every copy of one target,
// so that a copy left behind by an interruption is overwritten by the next.
std::string temporaryName(const std::string& destPath);

// Copies the local file to the remote path, creating missing remote directories. The
// content goes to a temporary name beside the target and replaces the target only once
// complete, so a reader never sees a half-written file and copying a file onto itself
// (source and destination on one host) cannot truncate it. Where the directory refuses new
// files but the target may be written, the target is overwritten in place. A local file that
// cannot be opened or read for lack of descriptors or memory gives an error of kind
// ShortageKind::LocalShortage.
std::expected<void, Error> transferFile(SftpSession& sftp, const std::string& sourcePath,
                                        const std::string& destPath);

}  // namespace rowferry
