#include "rowferry/sftp_session.h"

#include <fcntl.h>
#include <libssh/libssh.h>
#include <libssh/sftp.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <set>
#include <string_view>
#include <vector>

#include "common/fd.h"
#include "common/host_limits.h"
#include "common/log_text.h"
#include "common/logf.h"
#include "common/tcp_keepalive.h"
#include "rowferry/host_shortage.h"
#include "rowferry/sftp_wire.h"

namespace rowferry {

struct SftpSession::Handles {
  ssh_session ssh = nullptr;
  sftp_session sftp = nullptr;
  // Remote directories made or found on this connection: later copies into them skip the
  // round trips of mkdir -p, and make them again only if one has gone away meanwhile.
  std::set<std::string> knownDirs;
  // Ids of the write requests that we send ourselves: a range of their own, far from the
  // ids libssh gives its requests, none of which is unanswered while ours are.
  std::uint32_t nextWriteId = 0x80000000u;
  // Data bytes per write request, within what the server said it takes.
  std::size_t writeChunk = kPlainWriteChunk;
  ~Handles() {
    if (sftp != nullptr) sftp_free(sftp);
    if (ssh != nullptr) {
      ssh_disconnect(ssh);
      ssh_free(ssh);
    }
  }
};

SftpSession::SftpSession(std::unique_ptr<Handles> h) : h_(std::move(h)) {}
SftpSession::~SftpSession() = default;

namespace {

constexpr int kSshPort = 22;
// For the TCP connection and every exchange of the SSH handshake and login.
constexpr std::chrono::seconds kSshTimeout{10};

struct KeyFree {
  void operator()(ssh_key k) const { ssh_key_free(k); }
};
using Key = std::unique_ptr<std::remove_pointer_t<ssh_key>, KeyFree>;

// Closes a remote file handle when the copy ends, whichever way.
struct RemoteFile {
  sftp_file f = nullptr;
  ~RemoteFile() {
    if (f != nullptr) sftp_close(f);
  }
  int close() {
    int rc = f != nullptr ? sftp_close(f) : SSH_NO_ERROR;
    f = nullptr;
    return rc;
  }
};

// Our words for the SFTP status codes that operators meet; empty for the others.
std::string statusText(std::uint32_t code) {
  switch (code) {
    case SSH_FX_NO_SUCH_FILE:
      return "file does not exist";
    case SSH_FX_PERMISSION_DENIED:
      return "permission denied";
    case SSH_FX_FAILURE:
      return "failure";
    case SSH_FX_FILE_ALREADY_EXISTS:
      return "file already exists";
    default:
      return "";
  }
}

Error sftpError(SftpSession::Handles& h, const std::string& what) {
  int code = sftp_get_error(h.sftp);
  std::string detail = statusText(static_cast<std::uint32_t>(code));
  if (detail.empty()) detail = ssh_get_error(h.ssh);
  if (detail.empty()) detail = "sftp error " + std::to_string(code);
  return Error(what + ": " + detail);
}

// The libssh session's last error.
Error sshError(SftpSession::Handles& h) {
  return Error(ssh_get_error(h.ssh));
}

// A daemon has nobody to ask: without a callback, OpenSSL would prompt for the pass phrase of
// a protected PEM key on the controlling terminal and block the whole cycle.
int refusePassPhrase(const char*, char*, std::size_t, int, int, void*) {
  return SSH_ERROR;
}

// Connects to host:port within `timeout`. Our own socket rather than libssh's, so that it is
// close-on-exec from the start; libssh takes it over (and closes it) once handed to it.
std::expected<common::Fd, Error> dialTcp(const std::string& host, int port,
                                         std::chrono::milliseconds timeout) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  std::string service = std::to_string(port);
  if (int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0)
    return std::unexpected(Error(::gai_strerror(rc)));
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, ::freeaddrinfo);
  std::string why = "no address";
  for (addrinfo* ai = found; ai != nullptr; ai = ai->ai_next) {
    common::Fd fd(
        ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol));
    if (!fd) {
      // Out of descriptors or memory here: no other address fares better.
      if (common::isLocalShortage(errno)) return std::unexpected(shortageError("socket", errno));
      why = std::strerror(errno);
      continue;
    }
    int rc = ::connect(fd.get(), ai->ai_addr, ai->ai_addrlen);
    if (rc != 0 && errno == EINPROGRESS) {
      pollfd p{.fd = fd.get(), .events = POLLOUT, .revents = 0};
      int ready;
      do ready = ::poll(&p, 1, static_cast<int>(timeout.count()));
      while (ready < 0 && errno == EINTR);
      if (ready == 0) {
        why = "connection timed out";
        continue;
      }
      int err = 0;
      socklen_t len = sizeof err;
      if (ready < 0)
        err = errno;
      else
        ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len);
      rc = err == 0 ? 0 : -1;
      errno = err;
    }
    if (rc != 0) {
      if (common::isLocalShortage(errno)) return std::unexpected(shortageError("connect", errno));
      why = std::strerror(errno);
      continue;
    }
    // Back to blocking for libssh. Every SFTP request but the pipelined writes waits for
    // its answer; without TCP_NODELAY, Nagle's algorithm and delayed acknowledgements hold
    // each round trip for tens of milliseconds.
    ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
    int yes = 1;
    ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    return fd;
  }
  return std::unexpected(Error(why));
}

// Opens a local file for reading; a failure for lack of descriptors or memory is a shortage.
std::expected<common::Fd, Error> openLocal(const std::string& path) {
  common::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd) return fd;
  const int err = errno;
  if (common::isLocalShortage(err)) return std::unexpected(shortageError("open " + path, err));
  return std::unexpected(Error("open " + path + ": " + std::strerror(err)));
}

std::string remoteDir(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// mkdir -p over SFTP: existing directories are fine, anything else in the way is an error.
std::expected<void, Error> makeRemoteDirs(SftpSession::Handles& h, const std::string& dir) {
  if (dir == "." || dir == "/") return {};
  std::string prefix;
  std::size_t pos = 0;
  while (pos <= dir.size()) {
    auto next = dir.find('/', pos);
    if (next == std::string::npos) next = dir.size();
    prefix = dir.substr(0, next);
    pos = next + 1;
    if (prefix.empty() || prefix.back() == '/') continue;
    sftp_attributes a = sftp_stat(h.sftp, prefix.c_str());
    if (a != nullptr) {
      bool isDir = a->type == SSH_FILEXFER_TYPE_DIRECTORY;
      sftp_attributes_free(a);
      if (!isDir) return std::unexpected(Error("mkdir " + prefix + ": not a directory"));
      continue;
    }
    if (sftp_mkdir(h.sftp, prefix.c_str(), 0777) != 0) {
      // Someone may have created it meanwhile.
      sftp_attributes again = sftp_stat(h.sftp, prefix.c_str());
      bool isDir = again != nullptr && again->type == SSH_FILEXFER_TYPE_DIRECTORY;
      if (again != nullptr) sftp_attributes_free(again);
      if (!isDir) return std::unexpected(sftpError(h, "mkdir " + prefix));
    }
  }
  return {};
}

// Reads exactly `n` bytes of the SFTP channel.
std::expected<void, Error> readChannel(SftpSession::Handles& h, char* p, std::size_t n) {
  while (n > 0) {
    int got = ssh_channel_read(h.sftp->channel, p, static_cast<std::uint32_t>(n), 0);
    if (got < 0) return std::unexpected(sshError(h));
    if (got == 0 && ssh_channel_is_eof(h.sftp->channel))
      return std::unexpected(Error("connection closed by the server"));
    p += got;
    n -= static_cast<std::size_t>(got);
  }
  return {};
}

// The body of the next reply on the SFTP channel (after its length prefix).
std::expected<std::string, Error> readReply(SftpSession::Handles& h) {
  char prefix[4];
  if (auto got = readChannel(h, prefix, sizeof prefix); !got) return std::unexpected(got.error());
  std::uint32_t length = 0;
  for (char c : prefix) length = (length << 8) | static_cast<unsigned char>(c);
  if (length == 0 || length > kMaxReplyLength)
    return std::unexpected(
        Error("reply of " + std::to_string(length) + " bytes is not one we asked for"));
  std::string body(length, '\0');
  if (auto got = readChannel(h, body.data(), body.size()); !got)
    return std::unexpected(got.error());
  return body;
}

std::expected<FxpStatus, Error> readStatus(SftpSession::Handles& h) {
  auto body = readReply(h);
  if (!body) return std::unexpected(body.error());
  return parseStatusReply(*body);
}

// Asks a server that offers "limits@openssh.com" how large a write request it takes;
// nullopt when it does not say.
std::expected<std::optional<FxpLimits>, Error> askLimits(SftpSession::Handles& h) {
  if (sftp_extension_supported(h.sftp, "limits@openssh.com", "1") == 0) return std::nullopt;
  std::uint32_t id = h.nextWriteId++;
  std::string request = limitsRequest(id);
  auto size = static_cast<std::uint32_t>(request.size());
  if (ssh_channel_write(h.sftp->channel, request.data(), size) != static_cast<int>(size))
    return std::unexpected(sshError(h));
  auto body = readReply(h);
  if (!body) return std::unexpected(body.error());
  if (auto status = parseStatusReply(*body); status && status->id == id)
    return std::nullopt;  // refused after all
  auto limits = parseLimitsReply(*body);
  if (!limits || limits->id != id) return std::unexpected(Error("unexpected limits reply"));
  return *limits;
}

// Sends the local file's content to the open remote file and returns its length once the
// server has confirmed every write. After a refused write nothing more is sent, but the
// answers still due are read, so the connection serves the next copy.
std::expected<long long, Error> writePipelined(SftpSession::Handles& h, sftp_file remote, int local,
                                               const std::string& sourcePath,
                                               const std::string& destPath) {
  std::string_view handle(static_cast<const char*>(ssh_string_data(remote->handle)),
                          ssh_string_len(remote->handle));
  const std::size_t head = writeHeaderSize(handle.size());
  const std::size_t chunk = h.writeChunk;
  const std::size_t inFlight = writesInFlight(chunk);
  std::vector<char> buf(head + chunk);
  std::vector<std::uint32_t> pending;  // ids of the requests not answered yet
  std::uint64_t offset = 0;
  std::optional<Error> failed;  // the first failure; nothing more is sent after it
  bool atEnd = false;
  // A reply we cannot place leaves the stream out of step for libssh: the channel is closed,
  // so that every later request fails at once and the next cycle connects anew.
  auto broken = [&](const Error& why) {
    ssh_channel_close(h.sftp->channel);
    return std::unexpected(why.wrap("write " + destPath));
  };
  while (!pending.empty() || (!atEnd && !failed)) {
    if (!atEnd && !failed && pending.size() < inFlight) {
      ssize_t n = ::read(local, buf.data() + head, chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        failed = common::isLocalShortage(errno)
                     ? shortageError("read " + sourcePath, errno)
                     : Error("read " + sourcePath + ": " + std::strerror(errno));
        continue;
      }
      if (n == 0) {
        atEnd = true;
        continue;
      }
      std::uint32_t id = h.nextWriteId++;
      putWriteHeader(buf.data(), id, handle, offset, static_cast<std::uint32_t>(n));
      auto size = static_cast<std::uint32_t>(head + static_cast<std::size_t>(n));
      if (ssh_channel_write(h.sftp->channel, buf.data(), size) != static_cast<int>(size))
        return broken(sshError(h));
      pending.push_back(id);
      offset += static_cast<std::uint64_t>(n);
      continue;
    }
    auto status = readStatus(h);
    if (!status) return broken(status.error());
    auto it = std::find(pending.begin(), pending.end(), status->id);
    if (it == pending.end())
      return broken(
          Error("reply to request " + std::to_string(status->id) + ", which was not sent"));
    pending.erase(it);
    if (status->code != SSH_FX_OK && !failed) {
      std::string detail = statusText(status->code);
      if (detail.empty()) detail = status->message;
      if (detail.empty()) detail = "sftp error " + std::to_string(status->code);
      failed = Error("write " + destPath + ": " + detail);
    }
  }
  if (failed) return std::unexpected(*failed);
  return static_cast<long long>(offset);
}

// Where and as whom a connection logs in.
struct SshTarget {
  std::string host;
  std::string user;
  std::string knownHostsFile;
  std::string address() const { return fmt::sprintf("%s:%d", host, kSshPort); }
};

// The private key in `keyFile`, which must not be protected by a pass phrase.
std::expected<Key, Error> readPrivateKey(const std::string& keyFile) {
  common::logf("🔑 Reading SSH key from: %s", keyFile);
  auto keyText = readLocalFile(keyFile);
  if (!keyText) {
    Error e = keyText.error();
    if (auto err = shortageOpening(keyFile)) e = shortageError("open " + keyFile, *err);
    common::logf("❌ Failed to read SSH key: %s", e.message);
    return std::unexpected(e.wrap("failed to read SSH key"));
  }
  ssh_key rawKey = nullptr;
  if (ssh_pki_import_privkey_base64(keyText->c_str(), nullptr, refusePassPhrase, nullptr,
                                    &rawKey) != SSH_OK) {
    Error e("no usable private key in " + keyFile +
            " (unreadable format or protected by a pass phrase)");
    common::logf("❌ Failed to parse SSH key: %s", e.message);
    return std::unexpected(e.wrap("failed to parse SSH key"));
  }
  return Key(rawKey);
}

// A libssh session set up for the target, not yet connected.
std::unique_ptr<SftpSession::Handles> newSshSession(const SshTarget& t) {
  auto h = std::make_unique<SftpSession::Handles>();
  h->ssh = ssh_new();
  long timeout = kSshTimeout.count();
  int port = kSshPort;
  bool no = false;
  ssh_options_set(h->ssh, SSH_OPTIONS_HOST, t.host.c_str());
  ssh_options_set(h->ssh, SSH_OPTIONS_PORT, &port);
  ssh_options_set(h->ssh, SSH_OPTIONS_USER, t.user.c_str());
  ssh_options_set(h->ssh, SSH_OPTIONS_TIMEOUT, &timeout);
  // Only the configured known-hosts file decides; neither ~/.ssh/config nor the system's
  // known hosts take part.
  ssh_options_set(h->ssh, SSH_OPTIONS_PROCESS_CONFIG, &no);
  ssh_options_set(h->ssh, SSH_OPTIONS_KNOWNHOSTS, t.knownHostsFile.c_str());
  ssh_options_set(h->ssh, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, t.knownHostsFile.c_str());
  return h;
}

// Connects, accepts the host only when its key is listed, and logs in with `key`.
std::expected<void, Error> logIn(SftpSession::Handles& h, const SshTarget& t, const Key& key) {
  const std::string address = t.address();
  auto socket = dialTcp(t.host, kSshPort, kSshTimeout);
  if (!socket) return std::unexpected(socket.error().wrap("connect to " + address));
  socket_t fd = socket->release();  // from here on libssh owns and closes it
  ssh_options_set(h.ssh, SSH_OPTIONS_FD, &fd);
  if (ssh_connect(h.ssh) != SSH_OK)
    return std::unexpected(sshError(h).wrap("handshake with " + address));
  // A host that vanishes without a reset is noticed within about a minute, also while a
  // request waits for its answer.
  if (auto kept = common::enableKeepalive(ssh_get_fd(h.ssh)); !kept)
    common::logf("⚠️ No TCP keepalive on the SSH connection to %s: %s", address,
                 kept.error().message);
  const auto known = ssh_session_is_known_server(h.ssh);
  // libssh reads the known-hosts file now; a host short of descriptors makes that look like
  // a host that is not listed.
  if (known != SSH_KNOWN_HOSTS_OK)
    if (auto err = shortageOpening(t.knownHostsFile))
      return std::unexpected(shortageError("open " + t.knownHostsFile, *err));
  switch (known) {
    case SSH_KNOWN_HOSTS_OK:
      break;
    case SSH_KNOWN_HOSTS_CHANGED:
    case SSH_KNOWN_HOSTS_OTHER:
      return std::unexpected(
          Error("host key of " + t.host + " differs from the one listed in " + t.knownHostsFile));
    case SSH_KNOWN_HOSTS_NOT_FOUND:
    case SSH_KNOWN_HOSTS_UNKNOWN:
      return std::unexpected(Error("host " + t.host + " is not listed in " + t.knownHostsFile));
    default:
      return std::unexpected(sshError(h).wrap("cannot check the host key of " + t.host));
  }
  if (ssh_userauth_publickey(h.ssh, nullptr, key.get()) != SSH_AUTH_SUCCESS)
    return std::unexpected(
        Error("key authentication refused for user " + t.user + " at " + address));
  return {};
}

// Starts the SFTP client on the logged-in session and learns how large a write the server
// takes. On error the caller's handles close the SSH side.
std::expected<void, Error> startSftp(SftpSession::Handles& h) {
  h.sftp = sftp_new(h.ssh);
  if (h.sftp == nullptr || sftp_init(h.sftp) != SSH_OK)
    return std::unexpected(sshError(h).wrap("sftp subsystem"));
  auto limits = askLimits(h);
  if (!limits) return std::unexpected(limits.error().wrap("sftp limits"));
  h.writeChunk = writeChunkFor(*limits);
  return {};
}

}  // namespace

std::string temporaryName(const std::string& destPath) {
  auto slash = destPath.rfind('/');
  std::string dir = slash == std::string::npos ? "" : destPath.substr(0, slash + 1);
  std::string_view base =
      std::string_view(destPath).substr(slash == std::string::npos ? 0 : slash + 1);
  // FNV-1a of the target's name: the same target always gets the same temporary name.
  std::uint64_t hash = 14695981039346656037ull;
  for (unsigned char c : base) hash = (hash ^ c) * 1099511628211ull;
  return dir + fmt::format(".rowferry-{:016x}.tmp", hash);
}

std::string defaultKnownHostsFile() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') {
    if (const passwd* pw = ::getpwuid(::getuid())) home = pw->pw_dir;
  }
  return std::string(home != nullptr ? home : "") + "/.ssh/known_hosts";
}

std::expected<SftpSlot, Error> openSftpConnection(const DbConfig& dest,
                                                  const std::string& knownHostsFile) {
  const SshTarget target{
      .host = dest.host,
      .user = dest.sftpUser.empty() ? kDefaultSftpUser : dest.sftpUser,
      .knownHostsFile = knownHostsFile,
  };
  auto key = readPrivateKey(dest.sftpKeyFile.empty() ? kDefaultSftpKeyFile : dest.sftpKeyFile);
  if (!key) return std::unexpected(key.error());
  auto h = newSshSession(target);
  common::logf("🔗 Connecting to SFTP server: %s@%s", target.user, target.address());
  if (auto in = logIn(*h, target, *key); !in) {
    Error e = in.error().wrap("ssh");
    common::logf("❌ Failed to connect to SSH server: %s", e.message);
    return std::unexpected(e.wrap("failed to connect to SSH"));
  }
  if (auto started = startSftp(*h); !started) {
    common::logf("❌ Failed to create SFTP client: %s", started.error().message);
    return std::unexpected(started.error().wrap("failed to create SFTP client"));
  }
  common::logLine("✅ SFTP connection established");
  return std::make_unique<SftpSession>(std::move(h));
}

int sshSocket(SftpSession& session) {
  return ssh_get_fd(session.handles().ssh);
}

bool isOpen(SftpSession& session) {
  auto& h = session.handles();
  return h.sftp != nullptr && ssh_is_connected(h.ssh) != 0 &&
         ssh_channel_is_open(h.sftp->channel) != 0 && ssh_channel_is_eof(h.sftp->channel) == 0;
}

std::expected<void, Error> ensureSftpConnection(SftpSlot& slot, const DbConfig& dest,
                                                const std::string& knownHostsFile,
                                                const std::function<void()>& reconnecting) {
  if (slot) {
    char* resolved = sftp_canonicalize_path(slot->handles().sftp, ".");
    if (resolved != nullptr) {
      ssh_string_free_char(resolved);
      return {};
    }
    common::logLine("⚠️ SFTP connection lost, attempting to reconnect...");
    slot.reset();
  }
  if (reconnecting) reconnecting();
  common::logLine("🔄 Reconnecting to SFTP server...");
  auto opened = openSftpConnection(dest, knownHostsFile);
  if (!opened) {
    common::logf("❌ Failed to reconnect to SFTP: %s", opened.error().message);
    return std::unexpected(opened.error());
  }
  common::logLine("✅ Successfully reconnected to SFTP");
  slot = std::move(*opened);
  return {};
}

std::expected<void, Error> transferFile(SftpSession& session, const std::string& sourcePath,
                                        const std::string& destPath) {
  auto& h = session.handles();
  // The paths come from a row: escaped and bounded in the log.
  common::logf("📁 Transferring file: %s -> %s", common::logText(sourcePath),
               common::logText(destPath));
  auto local = openLocal(sourcePath);
  if (!local) {
    common::logf("❌ Failed to open source file: %s", common::logText(local.error().message));
    return std::unexpected(local.error().wrap("failed to open source file"));
  }
  std::string dir = remoteDir(destPath);
  common::logf("📂 Ensuring remote directory exists: %s", common::logText(dir));
  auto ensureDir = [&]() -> std::expected<void, Error> {
    if (auto made = makeRemoteDirs(h, dir); !made) {
      h.knownDirs.erase(dir);
      const Error& e = made.error();
      common::logf("❌ Failed to create remote directory: %s", common::logText(e.message));
      return std::unexpected(e.wrap("failed to create remote directory"));
    }
    h.knownDirs.insert(dir);
    return {};
  };
  const bool dirKnown = h.knownDirs.contains(dir);
  if (!dirKnown)
    if (auto made = ensureDir(); !made) return made;

  // The content goes to a temporary name beside the target first. Where the login may not
  // create files but may write the target, the target is overwritten in place.
  std::string tmp = temporaryName(destPath);
  bool inPlace = false;
  RemoteFile remote;
  auto openTarget = [&] {
    inPlace = false;
    remote.f = sftp_open(h.sftp, tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (remote.f == nullptr && sftp_get_error(h.sftp) == SSH_FX_PERMISSION_DENIED) {
      inPlace = true;
      remote.f = sftp_open(h.sftp, destPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
    }
  };
  openTarget();
  if (remote.f == nullptr && dirKnown && sftp_get_error(h.sftp) == SSH_FX_NO_SUCH_FILE) {
    if (auto made = ensureDir(); !made) return made;
    openTarget();
  }
  if (remote.f == nullptr) {
    Error e = sftpError(h, "create " + destPath);
    common::logf("❌ Failed to create remote file: %s", common::logText(e.message));
    return std::unexpected(e.wrap("failed to create remote file"));
  }
  auto copyFailed = [&](const Error& e) {
    common::logf("❌ Failed to copy file contents: %s", common::logText(e.message));
    remote.close();
    if (!inPlace) sftp_unlink(h.sftp, tmp.c_str());  // best effort: the connection may be gone
    return std::unexpected(e.wrap("failed to copy file"));
  };
  auto written = writePipelined(h, remote.f, local->get(), sourcePath, destPath);
  if (!written) return copyFailed(written.error());
  const long long total = *written;
  if (remote.close() != SSH_NO_ERROR) return copyFailed(sftpError(h, "close " + destPath));
  if (!inPlace && sftp_rename(h.sftp, tmp.c_str(), destPath.c_str()) != 0) {
    // SFTP version 3 renames refuse an existing target: replace it in two steps. The
    // complete new content is already in place, so a reader still never sees a partial file.
    sftp_attributes existing = sftp_lstat(h.sftp, destPath.c_str());
    bool replaceable = existing != nullptr && existing->type != SSH_FILEXFER_TYPE_DIRECTORY;
    if (existing != nullptr) sftp_attributes_free(existing);
    if (!replaceable || sftp_unlink(h.sftp, destPath.c_str()) != 0 ||
        sftp_rename(h.sftp, tmp.c_str(), destPath.c_str()) != 0)
      return copyFailed(sftpError(h, "rename to " + destPath));
  }
  common::logf("✅ File transferred successfully (%d bytes)", total);
  return {};
}

}  // namespace rowferry
