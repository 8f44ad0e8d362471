// stomp_bench send PORT QUEUE COUNT BODYFILE  -- queues COUNT copies of the body, not
//                                                persistent: the broker then delivers from
//                                                memory, faster than any of the consumers
//                                                measured (from its disk store it managed
//                                                about 15,000 msg/s here, which capped them
//                                                all alike)
// stomp_bench drain PORT QUEUE COUNT          -- reads COUNT messages, discarding them,
//                                                and prints the seconds from the first
//                                                to the last
// stomp_bench floor PORT QUEUE COUNT OUT LOG  -- the least a consumer doing brokerdrain's
//                                                job can do: for every message, with plain
//                                                system calls on one thread, the directory
//                                                check, the four log lines appended to LOG,
//                                                the Base64 decode and the message file
//                                                written under a temporary name in OUT and
//                                                renamed; prints the seconds as drain does
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>

#include "brokerdrain/base64.h"
#include "brokerdrain/stomp/frame.h"

using namespace brokerdrain::stomp;

namespace {

// Connects a TCP socket to the loopback address on the given port; a failed connect prints the
// reason and ends the process with status 1, so callers only ever get a connected descriptor.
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
  // write may accept only part of the string, so the loop resumes at the offset reached; a return
  // of zero or less ends the process.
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
               std::chrono::steady_clock::time_point* first = nullptr,
               const std::function<void(Frame&)>& each = {}) {
  long got = 0;
  // Reads arrive in pieces of up to 64 KiB and are appended to buf, which can hold several frames
  // or part of one.
  char chunk[1 << 16];
  while (got < want) {
    for (;;) {
      // Frames are decoded as STOMP 1.2 with a size cap of 64 << 20, that is 67,108,864 bytes.
      auto d = decodeFrame(buf, Version::V1_2, 64 << 20);
      if (!d) {
        std::fprintf(stderr, "bad frame: %s\n", d.error().message.c_str());
        std::exit(1);
      }
      // The bytes the decoder consumed are dropped before looking at the result, and without a
      // whole frame the loop goes back to reading.
      buf.erase(0, d->consumed);
      if (!d->frame) break;
      if (d->frame->command == "ERROR") {
        std::fprintf(stderr, "ERROR: %s\n", d->frame->body.c_str());
        std::exit(1);
      }
      // Frames with any other command, such as receipts or heartbeats, are passed over without
      // counting toward want.
      if (d->frame->command != command) continue;
      // The clock starts at the first matching frame, after its bytes are already here, so the
      // time spent waiting for the broker is left out.
      if (got == 0 && first) *first = std::chrono::steady_clock::now();
      if (each) each(*d->frame);
      // It returns as soon as the count is reached, and any bytes after that frame stay in buf for
      // the next call; this is why main hands the same buf from connectStomp to the later reads.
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
  // Blocks until the broker answers CONNECTED; an ERROR frame or a closed connection ends the
  // process.
  int fd = dial(port);
  sendAll(fd, encodeFrame(Frame{"CONNECT", {{"accept-version", "1.2"}, {"host", "localhost"}}, ""},
                          Version::V1_2));
  readUntil(fd, buf, "CONNECTED", 1);
  return fd;
}

// Same loop as sendAll, but it shrinks the view itself, so it takes the temporary strings built in
// handle without copying them.
void writeAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n <= 0) {
      std::perror("write");
      std::exit(1);
    }
    s.remove_prefix(static_cast<std::size_t>(n));
  }
}

// One message handled as brokerdrain must, and nothing more.
class FloorConsumer {
 public:
  FloorConsumer(std::string out, const char* log, int port)
      : out_(std::move(out)),
        log_(::open(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600)),
        broker_("tcp://127.0.0.1:" + std::to_string(port)),
        nameBroker_("127.0.0.1_" + std::to_string(port)),
        random_(std::random_device{}()) {
    if (log_ < 0) {
      std::perror("open log");
      std::exit(1);
    }
  }

  void handle(const Frame& frame) {
    // The time is read once, so the log prefix, the file name and the file's stamp all show the
    // same second.
    std::time_t now = std::time(nullptr);
    std::tm tm;
    localtime_r(&now, &tm);
    char prefix[32], name[32], stamp[32];
    std::strftime(prefix, sizeof prefix, "%Y/%m/%d %H:%M:%S ", &tm);
    std::strftime(name, sizeof name, "%Y%m%d_%H%M%S", &tm);
    std::strftime(stamp, sizeof stamp, "[%Y-%m-%d %H:%M:%S] ", &tm);
    auto line = [&](const std::string& text) { writeAll(log_, prefix + text + "\n"); };

    line("[RECEIVED] From " + broker_ + ": " + frame.body);
    struct stat st;
    // The directory is created only when stat fails, and the check runs again for every message.
    if (::stat(out_.c_str(), &st) != 0 && ::mkdir(out_.c_str(), 0755) != 0) {
      std::perror("mkdir");
      std::exit(1);
    }
    auto decoded = brokerdrain::decodeBase64Message(frame.body);
    // When the body does not decode, the raw body is used both in the log line and in the file.
    const std::string& content = decoded ? *decoded : frame.body;
    line("[MESSAGE] Broker=" + broker_ + " Decoded JSON=" + content);
    line("[DECODED] Successfully decoded Base64 message from " + broker_);
    std::string path = out_ + "/msg_" + name + "_" + nameBroker_ + "_" + uuid() + ".json";
    // The file is written under a .tmp name and then renamed, so the final name only ever appears
    // on a complete file.
    std::string temporary = path + ".tmp";
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
      std::perror("open");
      std::exit(1);
    }
    writeAll(fd, stamp + content);
    // The descriptor is closed before the rename, and a failure of either call ends the process.
    if (::close(fd) != 0 || ::rename(temporary.c_str(), path.c_str()) != 0) {
      std::perror("close or rename");
      std::exit(1);
    }
    line("[FILE_WRITTEN] Message from " + broker_ + " written to " + path);
  }

 private:
  std::string uuid() {
    char text[37];
    std::uint64_t a = random_(), b = random_();
    // This forces bits 12 to 15 of a to 4, the version nibble of the third group, and sets the top
    // two bits of b to binary 10, the variant bits of the fourth group.
    a = (a & ~0xf000ull) | 0x4000ull;
    b = (b & ~(3ull << 62)) | (2ull << 62);
    // The 36 characters plus the terminating NUL fill text exactly.
    std::snprintf(text, sizeof text, "%08x-%04x-%04x-%04x-%012llx", static_cast<unsigned>(a >> 32),
                  static_cast<unsigned>((a >> 16) & 0xffff), static_cast<unsigned>(a & 0xffff),
                  static_cast<unsigned>(b >> 48),
                  static_cast<unsigned long long>(b & 0xffffffffffffull));
    return text;
  }

  std::string out_;
  int log_;
  std::string broker_, nameBroker_;
  std::mt19937_64 random_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr,
                 "usage: stomp_bench send|drain|floor PORT QUEUE COUNT [BODYFILE | OUT LOG]\n");
    return 2;
  }
  std::string mode = argv[1];
  // atoi and atol give 0 for text that is not a number.
  int port = std::atoi(argv[2]);
  std::string queue = argv[3];
  long count = std::atol(argv[4]);
  std::string buf;
  // The connection is made before the mode is checked, so an unknown mode still connects and then
  // exits with 2.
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
      // Frames are collected and written once the batch passes 1 << 20 bytes, or at the last copy;
      // with a body of about 10,000 bytes, that means a write roughly every 105 frames.
      if (batch.size() > (1 << 20) || i + 1 == count) {
        sendAll(fd, batch);
        batch.clear();
      }
    }
    // A receipt on DISCONNECT is sent only after the broker has processed every earlier frame, so
    // waiting for it means every SEND has been queued.
    sendAll(fd, encodeFrame(Frame{"DISCONNECT", {{"receipt", "done"}}, ""}, Version::V1_2));
    readUntil(fd, buf, "RECEIPT", 1);
  } else if (mode == "drain" || (mode == "floor" && argc >= 7)) {
    std::chrono::steady_clock::time_point first;
    // With ack set to auto, no ACK frames need to be sent back.
    sendAll(fd, encodeFrame(
                    Frame{"SUBSCRIBE", {{"destination", queue}, {"ack", "auto"}, {"id", "1"}}, ""},
                    Version::V1_2));
    if (mode == "floor") {
      FloorConsumer floor(argv[5], argv[6], port);
      // Each message is handled inside readUntil, so the time the floor work takes counts in the
      // measured span.
      readUntil(fd, buf, "MESSAGE", count, &first, [&](Frame& f) { floor.handle(f); });
    } else {
      readUntil(fd, buf, "MESSAGE", count, &first);
    }
    // The span runs from the first MESSAGE to the return after the last one.
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - first;
    std::printf("%.6f\n", took.count());
  } else {
    return 2;
  }
  ::close(fd);
  return 0;
}
