#include "rowferry/sftp_session.h"

#include <fcntl.h>
#include <libssh/libssh.h>
#include <libssh/sftp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <vector>

#include "rowferry/log.h"

namespace rowferry {

struct SftpSession::Handles {
  ssh_session ssh = nullptr;
  sftp_session sftp = nullptr;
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

struct LocalFile {
  int fd = -1;
  ~LocalFile() {
    if (fd >= 0) ::close(fd);
  }
};

std::string sftpError(SftpSession::Handles& h, const std::string& what) {
  int code = sftp_get_error(h.sftp);
  std::string detail;
  switch (code) {
    case SSH_FX_NO_SUCH_FILE:
      detail = "file does not exist";
      break;
    case SSH_FX_PERMISSION_DENIED:
      detail = "permission denied";
      break;
    case SSH_FX_FAILURE:
      detail = "failure";
      break;
    case SSH_FX_FILE_ALREADY_EXISTS:
      detail = "file already exists";
      break;
    default:
      detail = ssh_get_error(h.ssh);
      if (detail.empty()) detail = "sftp error " + std::to_string(code);
  }
  return what + ": " + detail;
}

std::string remoteDir(const std::string& path) {
  auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// mkdir -p over SFTP: existing directories are fine, anything else in the way is an error.
std::expected<void, std::string> makeRemoteDirs(SftpSession::Handles& h, const std::string& dir) {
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
      if (!isDir) return std::unexpected("mkdir " + prefix + ": not a directory");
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

std::string temporaryName(const std::string& destPath) {
  static std::mt19937_64 rng{std::random_device{}()};
  auto slash = destPath.rfind('/');
  std::string dir = slash == std::string::npos ? "" : destPath.substr(0, slash + 1);
  std::string base = slash == std::string::npos ? destPath : destPath.substr(slash + 1);
  char suffix[17];
  std::snprintf(suffix, sizeof suffix, "%016llx", static_cast<unsigned long long>(rng()));
  return dir + "." + base + ".rowferry-" + suffix + ".tmp";
}

}  // namespace

std::string defaultKnownHostsFile() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') {
    if (const passwd* pw = ::getpwuid(::getuid())) home = pw->pw_dir;
  }
  return std::string(home != nullptr ? home : "") + "/.ssh/known_hosts";
}

std::expected<SftpSlot, Error> openSFTPConnection(const DBConfig& dest,
                                                  const std::string& knownHostsFile) {
  std::string keyFile = dest.sftpKeyFile.empty() ? kDefaultSftpKeyFile : dest.sftpKeyFile;
  std::string user = dest.sftpUser.empty() ? kDefaultSftpUser : dest.sftpUser;
  logf("🔑 Reading SSH key from: %s", keyFile);
  std::ifstream in(keyFile, std::ios::binary);
  std::stringstream keyText;
  if (in) keyText << in.rdbuf();
  if (!in || in.bad()) {
    Error e("open " + keyFile + ": " + std::strerror(errno));
    logf("❌ Failed to read SSH key: %s", e.message);
    return std::unexpected(e.wrap("failed to read SSH key"));
  }
  ssh_key rawKey = nullptr;
  if (ssh_pki_import_privkey_base64(keyText.str().c_str(), nullptr, nullptr, nullptr, &rawKey) !=
      SSH_OK) {
    Error e("no usable private key in " + keyFile + " (unreadable format or protected by a pass phrase)");
    logf("❌ Failed to parse SSH key: %s", e.message);
    return std::unexpected(e.wrap("failed to parse SSH key"));
  }
  Key key(rawKey);

  auto h = std::make_unique<SftpSession::Handles>();
  h->ssh = ssh_new();
  long timeout = 10;
  int port = 22;
  bool no = false;
  int yes = 1;
  ssh_options_set(h->ssh, SSH_OPTIONS_HOST, dest.host.c_str());
  ssh_options_set(h->ssh, SSH_OPTIONS_PORT, &port);
  ssh_options_set(h->ssh, SSH_OPTIONS_USER, user.c_str());
  ssh_options_set(h->ssh, SSH_OPTIONS_TIMEOUT, &timeout);
  // Every SFTP write waits for its answer; without this, Nagle's algorithm and delayed
  // acknowledgements hold each round trip for tens of milliseconds.
  ssh_options_set(h->ssh, SSH_OPTIONS_NODELAY, &yes);
  // Only the configured known-hosts file decides; neither ~/.ssh/config nor the system's
  // known hosts take part.
  ssh_options_set(h->ssh, SSH_OPTIONS_PROCESS_CONFIG, &no);
  ssh_options_set(h->ssh, SSH_OPTIONS_KNOWNHOSTS, knownHostsFile.c_str());
  ssh_options_set(h->ssh, SSH_OPTIONS_GLOBAL_KNOWNHOSTS, knownHostsFile.c_str());

  std::string address = fmt::sprintf("%s:22", dest.host);
  logf("🔗 Connecting to SFTP server: %s@%s", user, address);
  auto connectFailed = [&](const std::string& why) {
    Error e("ssh: " + why);
    logf("❌ Failed to connect to SSH server: %s", e.message);
    return std::unexpected(e.wrap("failed to connect to SSH"));
  };
  if (ssh_connect(h->ssh) != SSH_OK)
    return connectFailed("connect to " + address + ": " + ssh_get_error(h->ssh));
  switch (ssh_session_is_known_server(h->ssh)) {
    case SSH_KNOWN_HOSTS_OK:
      break;
    case SSH_KNOWN_HOSTS_CHANGED:
    case SSH_KNOWN_HOSTS_OTHER:
      return connectFailed("host key of " + dest.host + " differs from the one listed in " +
                           knownHostsFile);
    case SSH_KNOWN_HOSTS_NOT_FOUND:
    case SSH_KNOWN_HOSTS_UNKNOWN:
      return connectFailed("host " + dest.host + " is not listed in " + knownHostsFile);
    default:
      return connectFailed("cannot check the host key of " + dest.host + ": " +
                           ssh_get_error(h->ssh));
  }
  if (ssh_userauth_publickey(h->ssh, nullptr, key.get()) != SSH_AUTH_SUCCESS)
    return connectFailed("key authentication refused for user " + user + " at " + address);

  h->sftp = sftp_new(h->ssh);
  if (h->sftp == nullptr || sftp_init(h->sftp) != SSH_OK) {
    Error e(std::string("sftp subsystem: ") + ssh_get_error(h->ssh));
    logf("❌ Failed to create SFTP client: %s", e.message);
    return std::unexpected(e.wrap("failed to create SFTP client"));  // h closes the SSH side
  }
  logLine("✅ SFTP connection established");
  return std::make_unique<SftpSession>(std::move(h));
}

std::expected<void, Error> ensureSFTPConnection(SftpSlot& slot, const DBConfig& dest,
                                                const std::string& knownHostsFile) {
  if (slot) {
    char* resolved = sftp_canonicalize_path(slot->handles().sftp, ".");
    if (resolved != nullptr) {
      ssh_string_free_char(resolved);
      return {};
    }
    logLine("⚠️ SFTP connection lost, attempting to reconnect...");
    slot.reset();
  }
  logLine("🔄 Reconnecting to SFTP server...");
  auto opened = openSFTPConnection(dest, knownHostsFile);
  if (!opened) {
    logf("❌ Failed to reconnect to SFTP: %s", opened.error().message);
    return std::unexpected(opened.error());
  }
  logLine("✅ Successfully reconnected to SFTP");
  slot = std::move(*opened);
  return {};
}

std::expected<void, Error> transferFile(SftpSession& session, const std::string& sourcePath,
                                        const std::string& destPath) {
  auto& h = session.handles();
  logf("📁 Transferring file: %s -> %s", sourcePath, destPath);
  LocalFile local;
  local.fd = ::open(sourcePath.c_str(), O_RDONLY | O_CLOEXEC);
  if (local.fd < 0) {
    Error e("open " + sourcePath + ": " + std::strerror(errno));
    logf("❌ Failed to open source file: %s", e.message);
    return std::unexpected(e.wrap("failed to open source file"));
  }
  std::string dir = remoteDir(destPath);
  logf("📂 Ensuring remote directory exists: %s", dir);
  if (auto made = makeRemoteDirs(h, dir); !made) {
    Error e(made.error());
    logf("❌ Failed to create remote directory: %s", e.message);
    return std::unexpected(e.wrap("failed to create remote directory"));
  }

  std::string tmp = temporaryName(destPath);
  RemoteFile remote;
  remote.f = sftp_open(h.sftp, tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_EXCL, 0666);
  if (remote.f == nullptr) {
    Error e(sftpError(h, "create " + destPath));
    logf("❌ Failed to create remote file: %s", e.message);
    return std::unexpected(e.wrap("failed to create remote file"));
  }
  auto copyFailed = [&](const std::string& why) {
    Error e(why);
    logf("❌ Failed to copy file contents: %s", e.message);
    remote.close();
    sftp_unlink(h.sftp, tmp.c_str());  // best effort: the connection may be gone
    return std::unexpected(e.wrap("failed to copy file"));
  };
  std::vector<char> buf(64 * 1024);
  long long total = 0;
  for (;;) {
    ssize_t n = ::read(local.fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return copyFailed("read " + sourcePath + ": " + std::strerror(errno));
    if (n == 0) break;
    for (ssize_t off = 0; off < n;) {
      ssize_t w = sftp_write(remote.f, buf.data() + off, static_cast<std::size_t>(n - off));
      if (w <= 0) return copyFailed(sftpError(h, "write " + destPath));
      off += w;
    }
    total += n;
  }
  if (remote.close() != SSH_NO_ERROR) return copyFailed(sftpError(h, "close " + destPath));
  if (sftp_rename(h.sftp, tmp.c_str(), destPath.c_str()) != 0) {
    // SFTP version 3 renames refuse an existing target: replace it in two steps. The
    // complete new content is already in place, so a reader still never sees a partial file.
    sftp_attributes existing = sftp_lstat(h.sftp, destPath.c_str());
    bool replaceable = existing != nullptr && existing->type != SSH_FILEXFER_TYPE_DIRECTORY;
    if (existing != nullptr) sftp_attributes_free(existing);
    if (!replaceable || sftp_unlink(h.sftp, destPath.c_str()) != 0 ||
        sftp_rename(h.sftp, tmp.c_str(), destPath.c_str()) != 0)
      return copyFailed(sftpError(h, "rename to " + destPath));
  }
  logf("✅ File transferred successfully (%d bytes)", total);
  return {};
}

}  // namespace rowferry
