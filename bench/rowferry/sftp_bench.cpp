// Copies files through transferFile over one kept SFTP connection and prints the seconds,
// setting the connection up included, as it is in the time of an sftp -b run.
//   rowferry_sftp_bench <host> <key file> <known hosts> <file>...
#include <chrono>
#include <cstdio>

#include "common/program_log.h"
#include "rowferry/sftp_session.h"

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: %s HOST KEY KNOWN_HOSTS FILE...\n", argv[0]);
    return 2;
  }
  common::programLog().setSinks({});  // the figures, not the log, are wanted here
  rowferry::DbConfig dest;
  dest.host = argv[1];
  dest.sftpKeyFile = argv[2];
  auto t0 = std::chrono::steady_clock::now();
  auto sftp = rowferry::openSftpConnection(dest, argv[3]);
  if (!sftp) {
    std::fprintf(stderr, "%s\n", sftp.error().message.c_str());
    return 1;
  }
  for (int i = 4; i < argc; ++i) {
    if (auto done = rowferry::transferFile(**sftp, argv[i], argv[i]); !done) {
      std::fprintf(stderr, "%s\n", done.error().message.c_str());
      return 1;
    }
  }
  std::printf("%.3f\n",
              std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  return 0;
}
