// rowferry's file columns copied over SFTP to real OpenSSH servers (internal-sftp, chrooted).
#include <gtest/gtest.h>

#include "tests/e2e/rowferry/rowferry_fixture.h"
#include "tests/harness/sshd.h"

namespace rowferry_e2e {
namespace {

class RowferrySftp : public RowferryTest {
 protected:
  void SetUp() override {
    pg_.createDatabase("src");
    pg_.createDatabase("dst");
    login_ = sftpLogin();
    mustSh("mkdir -p /mnt/files");
    pg_.psql("src",
             "CREATE TABLE docs (id int PRIMARY KEY, path text, extra text, "
             "is_synced int, is_remote_data boolean)");
    pg_.psql("dst",
             "CREATE TABLE docs (id int PRIMARY KEY, path text, extra text, "
             "is_remote_data boolean)");
  }
  // One configuration with the docs table (file columns path and extra) towards `dests`.
  std::string settings(const std::vector<std::string>& dests, int interval = 1) {
    std::string y = "configurations:\n  - {name: c, dbname: src, dest_dbname: dst, " +
                    dbFields("plain", "") +
                    ", tables: [{name: docs, dest_table: docs, key_field: id, "
                    "field_map: {id: id, path: path, extra: extra}, "
                    "file_columns: [path, extra]}]}\ndestinations:\n";
    for (const auto& d : dests) y += "  - " + d + "\n";
    return y + "daemon: {interval_seconds: " + std::to_string(interval) +
           ", batch_size: 100, known_hosts_file: " + (scratch() / "known_hosts").string() + "}\n";
  }
  std::string dest(const std::string& host = "127.0.0.1", const std::string& key = "") {
    return "{" + dbFields("plain", "", 5432, host) + ", sftp_user: filesync, sftp_key_file: " +
           (key.empty() ? login_.privateKey.string() : key) + "}";
  }
  std::string status(int id) {
    return pg_.psql("src", "SELECT coalesce(is_synced::text, 'NULL') FROM docs WHERE id = " +
                               std::to_string(id));
  }
  bool waitStatus(int id, const std::string& want) {
    return waitUntil([&] { return status(id) == want; }, 30s);
  }

  PgServer pg_{{.listen = "127.0.0.1,127.0.0.2"}};
  SftpLogin login_;
};

TEST_F(RowferrySftp, FilesAreCopiedIntoNewDirectoriesAndReplacedByLaterCopies) {
  SshServer sshd("127.0.0.1");
  writeFile(scratch() / "known_hosts", sshd.knownHostsLine());
  // Host names in the known-hosts file may be hashed.
  mustSh("ssh-keygen -q -H -f " + (scratch() / "known_hosts").string());
  ASSERT_EQ(readFile(scratch() / "known_hosts").rfind("|1|", 0), 0u);
  writeFile("/mnt/files/report.txt", "first version");
  pg_.psql("src",
           "INSERT INTO docs VALUES (1, '/mnt/files/deep/er/a.txt', NULL, NULL, NULL),"
           " (2, '/mnt/files/report.txt', '', NULL, NULL), (3, NULL, NULL, NULL, NULL),"
           " (4, '/mnt/files/gone.txt', '/mnt/files/report.txt', NULL, NULL)");
  mustSh("mkdir -p /mnt/files/deep/er && printf 'abc' > /mnt/files/deep/er/a.txt");
  auto p = start("files", settings({dest()}));
  ASSERT_TRUE(waitStatus(4, "2")) << log();
  EXPECT_EQ(status(1), "1");
  EXPECT_EQ(status(2), "1");
  EXPECT_EQ(status(3), "1");
  EXPECT_EQ(readFile(sshd.local("/mnt/files/deep/er/a.txt")), "abc");
  EXPECT_EQ(readFile(sshd.local("/mnt/files/report.txt")), "first version");
  EXPECT_FALSE(fs::exists(sshd.local("/mnt/files/gone.txt")));
  EXPECT_EQ(pg_.psql("dst", "SELECT count(*) FROM docs"), "4");
  std::string text = log();
  for (const char* line : {
           "🔄 Reconnecting to SFTP server...",
           "🔗 Connecting to SFTP server: filesync@127.0.0.1:22",
           "✅ SFTP connection established",
           "✅ Successfully reconnected to SFTP",
           "📤 Processing file transfers for 2 file column(s)",
           "📤 Transferring file from column 'path': /mnt/files/deep/er/a.txt",
           "📁 Transferring file: /mnt/files/deep/er/a.txt -> /mnt/files/deep/er/a.txt",
           "📂 Ensuring remote directory exists: /mnt/files/deep/er",
           "✅ File transferred successfully (3 bytes)",
           "ℹ️ File column 'extra' is NULL, skipping transfer",
           "ℹ️ File column 'extra' is empty, skipping transfer",
           "ℹ️ No files to transfer (all file columns empty/null)",
           "⚠️ Source file does not exist: /mnt/files/gone.txt",
           "ℹ️ Source file not available, will insert record with status=2",
           "ℹ️ Marking record with status=2 (source file not available) for key=4",
           "🔍 DEBUG: Before file transfer check - keyVal=1, hasFilesToTransfer=true, "
           "fileTransferSuccess=true, sourceFileNotAvailable=false, len(FileColumns)=2",
       })
    EXPECT_NE(text.find(line), std::string::npos) << line;

  // A later row naming the same path replaces the file on the destination host.
  writeFile("/mnt/files/report.txt", "second, longer version");
  pg_.psql("src", "INSERT INTO docs VALUES (5, '/mnt/files/report.txt', NULL, NULL, NULL)");
  ASSERT_TRUE(waitStatus(5, "1")) << log();
  EXPECT_EQ(readFile(sshd.local("/mnt/files/report.txt")), "second, longer version");
  // One connection serves every cycle.
  EXPECT_EQ(countOf(log(), "✅ SFTP connection established"), 1u);

  // A directory removed on the destination host after a copy into it is made again.
  fs::remove_all(sshd.local("/mnt/files/deep"));
  pg_.psql("src", "INSERT INTO docs VALUES (6, '/mnt/files/deep/er/a.txt', NULL, NULL, NULL)");
  ASSERT_TRUE(waitStatus(6, "1")) << log();
  EXPECT_EQ(readFile(sshd.local("/mnt/files/deep/er/a.txt")), "abc");
}

TEST_F(RowferrySftp, WithoutSshServerRowsWithFilesFailAndOthersAreCopied) {
  writeFile(scratch() / "known_hosts", "");
  writeFile("/mnt/files/a.txt", "a");
  pg_.psql("src",
           "INSERT INTO docs VALUES (1, '/mnt/files/a.txt', NULL, NULL, NULL),"
           " (2, NULL, NULL, NULL, NULL)");
  auto p = start("nossh", settings({dest()}));
  ASSERT_TRUE(
      waitLog("⚠️ SFTP connection unavailable for DESTINATION[0] this cycle: "
              "failed to connect to SSH: ssh: connect to 127.0.0.1:22: ",
              2))
      << log();
  EXPECT_EQ(status(1), "-99");
  EXPECT_EQ(status(2), "1");
  EXPECT_EQ(pg_.psql("dst", "SELECT id FROM docs"), "2");
  std::string text = log();
  EXPECT_NE(
      text.find(
          "⚠️ File columns configured but SFTP connection unavailable, marking as failed"),
      std::string::npos);
  EXPECT_NE(text.find("❌❌❌ ENTERING FILE TRANSFER FAILURE BLOCK - keyVal=1 ❌❌❌"),
            std::string::npos);
  EXPECT_NE(text.find("📝 About to execute UPDATE to set status=-99: UPDATE docs SET is_synced=-99 "
                      "WHERE id=$1 AND xmin=$2 (key: 1)"),
            std::string::npos);
  EXPECT_NE(text.find("✅ Successfully marked record as file transfer failed (key=1, status=-99)"),
            std::string::npos);
  EXPECT_NE(
      text.find("🔍 DEBUG: Continuing to next record after file transfer failure (failedCount=1)"),
      std::string::npos);
  EXPECT_NE(text.find("❌ Failed to reconnect to SFTP: failed to connect to SSH: "),
            std::string::npos);
}

TEST_F(RowferrySftp, KeysAndHostKeysAreChecked) {
  SshServer one("127.0.0.1");
  SshServer two("127.0.0.2");
  // Only the first host is listed; the second must be refused although it is reachable.
  writeFile(scratch() / "known_hosts", one.knownHostsLine());
  writeFile(scratch() / "garbage_key", "-----BEGIN OPENSSH PRIVATE KEY-----\nnot a key\n");
  auto p = start("keys", settings({dest("127.0.0.1", "/mnt/no-such-key"),
                                   dest("127.0.0.1", (scratch() / "garbage_key").string()),
                                   dest("127.0.0.2"), dest("127.0.0.1")}));
  ASSERT_TRUE(waitLog("⏸ Sleeping 1 seconds…")) << log();
  std::string text = log();
  for (const char* line : {
           "🔑 Reading SSH key from: /mnt/no-such-key",
           "❌ Failed to read SSH key: open /mnt/no-such-key: No such file or directory",
           "⚠️ SFTP connection unavailable for DESTINATION[0] this cycle: failed to read SSH "
           "key: "
           "open /mnt/no-such-key: No such file or directory",
           "❌ Failed to parse SSH key: ",
           "⚠️ SFTP connection unavailable for DESTINATION[1] this cycle: failed to parse SSH "
           "key: ",
           "❌ Failed to connect to SSH server: ssh: host 127.0.0.2 is not listed in "
           "/mnt/known_hosts",
           "⚠️ SFTP connection unavailable for DESTINATION[2] this cycle: failed to connect to "
           "SSH: "
           "ssh: host 127.0.0.2 is not listed in /mnt/known_hosts",
       })
    EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
  EXPECT_EQ(countOf(text, "✅ SFTP connection established"), 1u);

  // A host whose key differs from the listed one is refused too.
  writeFile(scratch() / "known_hosts", "127.0.0.1 " + two.knownHostsLine().substr(10));
  ASSERT_TRUE(waitLog("⏸ Sleeping 1 seconds…", 3));
  p.signal(SIGKILL);
  auto q = start("keys2", settings({dest("127.0.0.1")}));
  ASSERT_TRUE(waitLog("⏸ Sleeping 1 seconds…")) << log();
  EXPECT_NE(log().find("❌ Failed to connect to SSH server: ssh: host key of 127.0.0.1 differs from "
                       "the one listed in /mnt/known_hosts"),
            std::string::npos)
      << log();
}

TEST_F(RowferrySftp, RestartedServerIsNoticedAndReconnectedInTheSameCycle) {
  SshServer sshd("127.0.0.1");
  writeFile(scratch() / "known_hosts", sshd.knownHostsLine());
  // The restart happens within one pause, so the next cycle finds the new server up.
  auto p = start("restart", settings({dest()}, 4));
  ASSERT_TRUE(waitLog("✅ SFTP connection established")) << log();
  ASSERT_TRUE(waitLog("⏸ Sleeping 4 seconds…"));
  sshd.kill();
  sshd.start();
  ASSERT_TRUE(waitLog("⚠️ SFTP connection lost, attempting to reconnect...")) << log();
  ASSERT_TRUE(waitLog("✅ SFTP connection established", 2)) << log();
  auto lines = messages(logFrom("⚠️ SFTP connection lost, attempting to reconnect..."));
  ASSERT_GE(lines.size(), 6u);
  EXPECT_EQ(lines[1], "🔄 Reconnecting to SFTP server...");
  EXPECT_EQ(lines[2], "🔑 Reading SSH key from: " + login_.privateKey.string());
  EXPECT_EQ(lines[3], "🔗 Connecting to SFTP server: filesync@127.0.0.1:22");
  EXPECT_EQ(lines[4], "✅ SFTP connection established");
  EXPECT_EQ(lines[5], "✅ Successfully reconnected to SFTP");
}

TEST_F(RowferrySftp, SecondFileMissingFailsTheRowWithTheFirstAlreadyCopied) {
  SshServer sshd("127.0.0.1");
  writeFile(scratch() / "known_hosts", sshd.knownHostsLine());
  writeFile("/mnt/files/first.txt", "1st");
  pg_.psql(
      "src",
      "INSERT INTO docs VALUES (1, '/mnt/files/first.txt', '/mnt/files/second.txt', NULL, NULL)");
  auto p = start("second", settings({dest()}));
  ASSERT_TRUE(waitStatus(1, "-99")) << log();
  EXPECT_EQ(readFile(sshd.local("/mnt/files/first.txt")), "1st");
  EXPECT_EQ(pg_.psql("dst", "SELECT count(*) FROM docs"), "0");
  EXPECT_NE(
      log().find(
          "❌ Failed to open source file: open /mnt/files/second.txt: No such file or directory"),
      std::string::npos);
  EXPECT_NE(
      log().find("❌ File transfer failed for /mnt/files/second.txt: failed to open source file: "),
      std::string::npos);
}

TEST_F(RowferrySftp, ServerKilledDuringALargeCopyLeavesNoPartialFileUnderTheTargetName) {
  SshServer sshd("127.0.0.1");
  writeFile(scratch() / "known_hosts", sshd.knownHostsLine());
  mustSh("head -c 200M /dev/urandom > /mnt/files/big.bin");
  pg_.psql("src", "INSERT INTO docs VALUES (1, '/mnt/files/big.bin', NULL, NULL, NULL)");
  auto p = start("killed", settings({dest()}));
  ASSERT_TRUE(waitLog("📁 Transferring file: /mnt/files/big.bin", 1, 30s)) << log();
  std::this_thread::sleep_for(200ms);
  sshd.kill();
  ASSERT_TRUE(waitStatus(1, "-99")) << log();
  EXPECT_FALSE(fs::exists(sshd.local("/mnt/files/big.bin")));
  EXPECT_NE(log().find("❌ Failed to copy file contents: "), std::string::npos) << log();
  EXPECT_EQ(pg_.psql("dst", "SELECT count(*) FROM docs"), "0");

  // The next copy of the same target takes the interrupted copy's temporary file over, so
  // nothing is left behind for good.
  sshd.start();
  writeFile("/mnt/files/big.bin", "small now");
  pg_.psql("src", "INSERT INTO docs VALUES (2, '/mnt/files/big.bin', NULL, NULL, NULL)");
  ASSERT_TRUE(waitStatus(2, "1")) << log();
  EXPECT_EQ(readFile(sshd.local("/mnt/files/big.bin")), "small now");
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(sshd.local("/mnt/files")))
    names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"big.bin"});
}

TEST_F(RowferrySftp, TemporaryNamesFitAndLockedDirectoriesAreWrittenInPlace) {
  SshServer sshd("127.0.0.1");
  writeFile(scratch() / "known_hosts", sshd.knownHostsLine());
  // A name of 255 bytes, the most the file system takes.
  const std::string longName = "/mnt/files/" + std::string(251, 'n') + ".txt";
  writeFile(longName, "long");
  // The login may write the existing target but may not create files beside it.
  mustSh("mkdir -p /mnt/locked && printf new > /mnt/locked/target.txt");
  const auto locked = sshd.local("/mnt/locked");
  mustSh("mkdir -p " + locked.string() + " && chmod 755 " + locked.string() +
         " && printf old-and-longer > " + locked.string() + "/target.txt && chown filesync " +
         locked.string() + "/target.txt");
  pg_.psql("src", "INSERT INTO docs VALUES (1, '" + longName +
                      "', NULL, NULL, NULL),"
                      " (2, '/mnt/locked/target.txt', NULL, NULL, NULL),"
                      " (3, '/mnt/locked/new.txt', NULL, NULL, NULL)");
  writeFile("/mnt/locked/new.txt", "cannot be created");
  auto p = start("inplace", settings({dest()}));
  ASSERT_TRUE(waitStatus(3, "-99")) << log();
  EXPECT_EQ(status(1), "1");
  EXPECT_EQ(status(2), "1");
  EXPECT_EQ(readFile(sshd.local(longName)), "long");
  EXPECT_EQ(readFile(locked / "target.txt"), "new");
  EXPECT_NE(
      log().find("❌ Failed to create remote file: create /mnt/locked/new.txt: permission denied"),
      std::string::npos)
      << log();
}

TEST_F(RowferrySftp, KeyWithPassPhraseIsRefusedWithoutPrompting) {
  SshServer sshd("127.0.0.1");
  writeFile(scratch() / "known_hosts", sshd.knownHostsLine());
  const auto key = scratch() / "locked_key";
  mustSh("ssh-keygen -q -t rsa -b 2048 -m PEM -N secret -f " + key.string());
  auto cfg = scratch() / "phrase.yaml";
  writeFile(cfg, settings({dest("127.0.0.1", key.string())}));
  logFile_ = kLogDir / "phrase" / "data-transfer.log";
  // Started on a terminal of its own, as from an operator's shell: a prompt would block.
  Process p({"/bin/sh", "-c",
             "sleep 600 | script -qfec '" + std::string(ROWFERRY_BIN) + " -config " + cfg.string() +
                 "' /dev/null"});
  ASSERT_TRUE(waitLog("⏸ Sleeping 1 seconds…")) << log();
  EXPECT_NE(log().find("❌ Failed to parse SSH key: "), std::string::npos) << log();
  EXPECT_NE(
      log().find("⚠️ SFTP connection unavailable for DESTINATION[0] this cycle: failed to "
                 "parse SSH key: "),
      std::string::npos);
}

}  // namespace
}  // namespace rowferry_e2e
