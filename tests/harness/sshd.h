// An OpenSSH sshd offering only SFTP, chrooted, inside the sandbox.
//
// The login user "filesync" exists only in the scenario: private copies of /etc/passwd,
// /etc/group and /etc/shadow are bind-mounted over the host's. The destination host's "/"
// is /srv/sftp-<address>, with the folders listed in `writable` owned by filesync.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace harness {

// Client key pair and the user, shared by every SshServer of a scenario.
struct SftpLogin {
  std::filesystem::path privateKey;  // OpenSSH format, no pass phrase
  std::string user = "filesync";
};
SftpLogin sftpLogin();

class SshServer {
 public:
  SshServer(std::string address, std::vector<std::string> writable = {"/mnt"});
  ~SshServer();
  SshServer(const SshServer&) = delete;
  SshServer& operator=(const SshServer&) = delete;

  void start();
  // Kills this server's listener and every session it spawned.
  void kill();

  // "<address> <key type> <key>", a line for a known-hosts file.
  std::string knownHostsLine() const;
  // Where a remote path lands on this machine.
  std::filesystem::path local(const std::string& remotePath) const {
    return root_.string() + remotePath;
  }

 private:
  std::string address_;
  std::filesystem::path dir_, root_;
};

}  // namespace harness
