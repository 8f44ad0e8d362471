/*
 * Runs OpenSSH sshd instances serving chrooted SFTP to a user that exists only inside the
 * scenario. addSandboxUser edits copies of the account files and bind-mounts them over /etc, once
 * per process. sftpLogin makes one client key pair that every server trusts. Each SshServer keeps
 * its host key, config, log and pid file in a scratch folder named after its address, with its
 * chroot under /srv. kill() finds processes by command line, not by pid.
 */
#include "tests/harness/sshd.h"

#include <gtest/gtest.h>

#include "tests/harness/process.h"
#include "tests/harness/sandbox.h"

namespace harness {
namespace {

void addSandboxUser() {
  // A second call would append duplicate account lines and stack more bind mounts.
  static bool done = false;
  if (done) return;
  done = true;
  auto etc = scratch() / "etc";
  // The filesync entries are appended to copies of the current files; the shadow entry's "*"
  // password leaves key login as the only way in.
  mustSh("mkdir -p " + etc.string() + " && cp /etc/passwd /etc/group /etc/shadow " + etc.string() +
         " && echo 'filesync:x:4711:4711::/:/usr/sbin/nologin' >> " + (etc / "passwd").string() +
         " && echo 'filesync:x:4711:' >> " + (etc / "group").string() +
         " && echo 'filesync:*:19000:0:99999:7:::' >> " + (etc / "shadow").string());
  // These bind mounts exist only in this mount namespace.
  for (const char* f : {"passwd", "group", "shadow"})
    mustSh("mount --bind " + (etc / f).string() + " /etc/" + f);
}

}  // namespace

SftpLogin sftpLogin() {
  addSandboxUser();
  SftpLogin login;
  login.privateKey = scratch() / "ssh-client" / "filesync_key";
  // Generated on first use; later calls find the file in scratch and reuse it.
  if (!std::filesystem::exists(login.privateKey))
    mustSh("mkdir -p " + login.privateKey.parent_path().string() +
           " && ssh-keygen -q -t ed25519 -N '' -f " + login.privateKey.string());
  return login;
}

SshServer::SshServer(std::string address, std::vector<std::string> writable)
    : address_(std::move(address)) {
  auto login = sftpLogin();
  dir_ = scratch() / ("sshd-" + address_);
  root_ = "/srv/sftp-" + address_;
  // sshd requires the chroot directory to be root-owned and not writable by others;
  // authorized_keys receives the client's public key.
  mustSh("mkdir -p " + dir_.string() + " /run/sshd " + root_.string() + " && chmod 755 " +
         root_.string() + " && ssh-keygen -q -t ed25519 -N '' -f " + (dir_ / "host_key").string() +
         " && cp " + login.privateKey.string() + ".pub " + (dir_ / "authorized_keys").string() +
         " && chmod 644 " + (dir_ / "authorized_keys").string());
  // Only these subfolders are writable for filesync, because the chroot root itself must stay
  // root's.
  for (const auto& w : writable)
    mustSh("mkdir -p " + local(w).string() + " && chown filesync:filesync " + local(w).string());
  // The Match block comes last because it applies to every line after it.
  writeFile(dir_ / "sshd_config",
            "ListenAddress " + address_ + ":22\n" + "HostKey " + (dir_ / "host_key").string() +
                "\nPidFile " + (dir_ / "sshd.pid").string() + "\nAuthorizedKeysFile " +
                (dir_ / "authorized_keys").string() +
                "\nUsePAM no\nPasswordAuthentication no\nKbdInteractiveAuthentication no\n"
                "PubkeyAuthentication yes\nStrictModes no\nSubsystem sftp internal-sftp\n"
                "Match User filesync\n  ChrootDirectory " +
                root_.string() + "\n  ForceCommand internal-sftp\n");
  start();
}

SshServer::~SshServer() {
  kill();
}

void SshServer::start() {
  // Without -D, sshd detaches, so mustSh returns while the daemon keeps running.
  mustSh("/usr/sbin/sshd -f " + (dir_ / "sshd_config").string() + " -E " +
         (dir_ / "sshd.log").string());
  // sshd writes its pid file once it listens.
  EXPECT_TRUE(waitUntil([&] { return std::filesystem::exists(dir_ / "sshd.pid"); }, 5s));
}

void SshServer::kill() {
  // The listener carries this server's config path in its command line, its sessions the
  // user's name. ("[s]shd" keeps the pattern from matching the shell that runs pkill.)
  const std::string listener = "'[s]shd.*" + (dir_ / "sshd_config").string() + "'";
  // Run through sh(), so finding no process does not fail the test.
  sh("pkill -KILL -f " + listener);
  sh("pkill -KILL -f '[s]shd: filesync'");
  // Removed so that the next start() waits for a fresh pid file.
  std::filesystem::remove(dir_ / "sshd.pid");
  // Waits until the listener is gone so a restart can bind the same address.
  waitUntil([&] { return sh("pgrep -f " + listener).status != 0; }, 5s);
}

std::string SshServer::knownHostsLine() const {
  std::string pub = readFile(dir_ / "host_key.pub");
  auto comment = pub.rfind(' ');
  return address_ + " " + pub.substr(0, comment) + "\n";
}

}  // namespace harness
