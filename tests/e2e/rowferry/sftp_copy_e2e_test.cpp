// transferFile's pipelined writes against a real OpenSSH server, driven directly over one
// connection: exact content around the request boundaries, and a write refused midway.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "common/program_log.h"
#include "rowferry/sftp_session.h"
#include "rowferry/sftp_wire.h"
#include "tests/harness/process.h"
#include "tests/harness/sandbox.h"
#include "tests/harness/sshd.h"

namespace rowferry_e2e {
namespace {

using namespace harness;
namespace fs = std::filesystem;
// OpenSSH tells its limits, so our largest requests go out.
constexpr std::size_t kWriteChunk = rowferry::kMaxWriteChunk;
const std::size_t kWritesInFlight = rowferry::writesInFlight(kWriteChunk);

// Bytes that differ from one position to the next over the whole file, so that a chunk
// written at the wrong offset, twice or not at all shows.
std::string content(std::size_t size) {
  std::string s(size, '\0');
  std::uint32_t x = static_cast<std::uint32_t>(size) | 1u;
  for (auto& c : s) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

std::vector<std::string> names(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

class SftpCopy : public ::testing::Test {
 protected:
  void SetUp() override {
    common::programLog().setSinks({});
    writeFile(scratch() / "known_hosts", sshd_.knownHostsLine());
    rowferry::DbConfig dest;
    dest.host = "127.0.0.1";
    dest.sftpKeyFile = sftpLogin().privateKey.string();
    auto opened = rowferry::openSftpConnection(dest, (scratch() / "known_hosts").string());
    ASSERT_TRUE(opened) << opened.error().message;
    session_ = std::move(*opened);
    mustSh("mkdir -p /mnt/out");
  }
  std::expected<void, common::Error> copy(const std::string& path, const std::string& text) {
    writeFile(path, text);
    return rowferry::transferFile(*session_, path, path);
  }

  SshServer sshd_{"127.0.0.1"};
  rowferry::SftpSlot session_;
};

TEST_F(SftpCopy, ContentIsExactAroundRequestBoundaries) {
  const std::size_t window = kWriteChunk * kWritesInFlight;
  std::vector<std::string> want;
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, kWriteChunk - 1, kWriteChunk,
                           kWriteChunk + 1, window - 1, window, window + 1, 3 * window + 4321}) {
    std::string path = "/mnt/out/f" + std::to_string(size);
    std::string text = content(size);
    ASSERT_TRUE(copy(path, text)) << size;
    EXPECT_TRUE(readFile(sshd_.local(path)) == text) << "content differs at size " << size;
    want.push_back("f" + std::to_string(size));
  }
  // Nothing but the targets is left beside them.
  std::sort(want.begin(), want.end());
  EXPECT_EQ(names(sshd_.local("/mnt/out")), want);
}

TEST_F(SftpCopy, WriteRefusedMidwayFailsTheCopyAndTheConnectionServesTheNext) {
  // A file system of 1 MiB on the server: the first writes of a larger file succeed, then
  // the server refuses one while several more are already on their way.
  const fs::path full = sshd_.local("/mnt/out");
  mustSh("mkdir -p " + full.string() + " && mount -t tmpfs -o size=1m tmpfs " + full.string() +
         " && chown filesync " + full.string());
  auto failed = copy("/mnt/out/big.bin", content(3 * kWriteChunk * kWritesInFlight));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "failed to copy file: write /mnt/out/big.bin: failure");
  EXPECT_EQ(names(full), std::vector<std::string>{});

  // Every answer to the abandoned copy was read: the same connection copies the next file.
  std::string text = content(kWriteChunk + 7);
  auto done = copy("/mnt/out/small.bin", text);
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_TRUE(readFile(full / "small.bin") == text);
  EXPECT_EQ(names(full), std::vector<std::string>{"small.bin"});
}

}  // namespace
}  // namespace rowferry_e2e
