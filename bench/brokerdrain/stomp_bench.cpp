// stomp_bench send PORT QUEUE COUNT BODYFILE  -- queues COUNT copies of the body, not
//                                                persistent: the broker then delivers from
//                                                memory, faster than any of the consumers
//                                                measured (from its disk store it managed
//                                                about 15,000 msg/s here, which capped them
//                                                all alike)
// stomp_bench drain PORT QUEUE COUNT          -- reads COUNT messages, discarding them,
//                                                and prints the seconds from the first
//                                                to the last
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "brokerdrain/stomp/frame.h"

using namespace brokerdrain::stomp;

namespace {

int dial(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    std::perror("connect");
    std::exit(1);
  }
  return fd;
}

void sendAll(int fd, const std::string& s) {
  for (std::size_t off = 0; off < s.size();) {
    ssize_t n = ::write(fd, s.data() + off, s.size() - off);
    if (n <= 0) {
      std::perror("write");
      std::exit(1);
    }
    off += static_cast<std::size_t>(n);
  }
}

// Reads frames until `want` frames with `command` have arrived; notes when the first came.
void readUntil(int fd, std::string& buf, const std::string& command, long want,
               std::chrono::steady_clock::time_point* first = nullptr) {
  long got = 0;
  char chunk[1 << 16];
  while (got < want) {
    for (;;) {
      auto d = decodeFrame(buf, Version::V1_2, 64 << 20);
      if (!d) {
        std::fprintf(stderr, "bad frame: %s\n", d.error().c_str());
        std::exit(1);
      }
      buf.erase(0, d->consumed);
      if (!d->frame) break;
      if (d->frame->command == "ERROR") {
        std::fprintf(stderr, "ERROR: %s\n", d->frame->body.c_str());
        std::exit(1);
      }
      if (d->frame->command != command) continue;
      if (got == 0 && first) *first = std::chrono::steady_clock::now();
      if (++got == want) return;
    }
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) {
      std::fprintf(stderr, "connection closed\n");
      std::exit(1);
    }
    buf.append(chunk, static_cast<std::size_t>(n));
  }
}

int connectStomp(int port, std::string& buf) {
  int fd = dial(port);
  sendAll(fd, encodeFrame(Frame{"CONNECT", {{"accept-version", "1.2"}, {"host", "localhost"}}, ""},
                          Version::V1_2));
  readUntil(fd, buf, "CONNECTED", 1);
  return fd;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: stomp_bench send|drain PORT QUEUE COUNT [BODYFILE]\n");
    return 2;
  }
  std::string mode = argv[1];
  int port = std::atoi(argv[2]);
  std::string queue = argv[3];
  long count = std::atol(argv[4]);
  std::string buf;
  int fd = connectStomp(port, buf);
  if (mode == "send" && argc >= 6) {
    std::ifstream in(argv[5], std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    std::string frame = encodeFrame(
        Frame{"SEND", {{"destination", queue}, {"persistent", "false"}}, ss.str()}, Version::V1_2);
    std::string batch;
    for (long i = 0; i < count; ++i) {
      batch += frame;
      if (batch.size() > (1 << 20) || i + 1 == count) {
        sendAll(fd, batch);
        batch.clear();
      }
    }
    sendAll(fd, encodeFrame(Frame{"DISCONNECT", {{"receipt", "done"}}, ""}, Version::V1_2));
    readUntil(fd, buf, "RECEIPT", 1);
  } else if (mode == "drain") {
    std::chrono::steady_clock::time_point first;
    sendAll(fd, encodeFrame(
                    Frame{"SUBSCRIBE", {{"destination", queue}, {"ack", "auto"}, {"id", "1"}}, ""},
                    Version::V1_2));
    readUntil(fd, buf, "MESSAGE", count, &first);
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - first;
    std::printf("%.6f\n", took.count());
  } else {
    return 2;
  }
  ::close(fd);
  return 0;
}
