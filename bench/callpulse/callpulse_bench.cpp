// The two outside ends of callpulse's fan-out benchmark, shared by every relay measured.
//
//   callpulse_bench peer EVENTS EXTS GO_FILE
//     plays the softswitch on 127.0.0.1:8021: greeting, login and subscription replies,
//     then, once GO_FILE exists, EVENTS bridge events as fast as the relay reads them,
//     round-robin over extensions 2000.., each carrying its write time (CLOCK_MONOTONIC,
//     ns) as the peer number; then it closes.
//   callpulse_bench clients CLIENTS EXTS EVENTS TOKEN READY_FILE
//     opens CLIENTS WebSocket clients over EXTS extensions, touches READY_FILE once all
//     are connected, and counts messages until every expected one has arrived (or 60 s
//     pass without progress). Prints delivered messages, messages per second (first write
//     to last receipt) and the 99th percentile latency from a frame's write to its receipt.
//     The clients run on one thread with plain epoll and parse frames in place, so that
//     they cost far less per message than either relay and never set the pace.
//   callpulse_bench probe TOKEN EXT TRIES GO_FILE
//     once GO_FILE exists and the burst is under way, TRIES times: opens a client of EXT
//     (timing the handshake), sends a ping and times its pong, closes. Prints the 99th
//     percentile of each.
//
// With CALLPULSE_BENCH_CA set to a PEM file, clients and probe speak TLS (wss://) and
// trust only the certificates in that file.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio.hpp>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace net = boost::asio;
using tcp = net::ip::tcp;
using boost::system::error_code;

namespace {

std::int64_t monoNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return std::int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

void readCommand(tcp::socket& s, std::string& buf) {
  char tmp[4096];
  while (buf.find("\n\n") == std::string::npos) {
    error_code ec;
    auto n = s.read_some(net::buffer(tmp), ec);
    if (ec) throw std::runtime_error("peer: relay went away");
    buf.append(tmp, n);
  }
  buf.erase(0, buf.find("\n\n") + 2);
}

int peer(int events, int exts, const std::string& goFile) {
  net::io_context ioc;
  tcp::acceptor acc(ioc);
  tcp::endpoint ep(net::ip::make_address("127.0.0.1"), 8021);
  acc.open(ep.protocol());
  acc.set_option(net::socket_base::reuse_address(true));
  acc.bind(ep);
  acc.listen();
  tcp::socket s = acc.accept();
  s.set_option(tcp::no_delay(true));
  std::string buf;
  net::write(s, net::buffer(std::string("Content-Type: auth/request\n\n")));
  readCommand(s, buf);
  net::write(s,
             net::buffer(std::string("Content-Type: command/reply\nReply-Text: +OK accepted\n\n")));
  readCommand(s, buf);
  net::write(s,
             net::buffer(std::string(
                 "Content-Type: command/reply\nReply-Text: +OK event listener enabled plain\n\n")));
  while (!std::filesystem::exists(goFile))
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  for (int i = 0; i < events; ++i) {
    std::string ext = std::to_string(2000 + i % exts);
    std::string body =
        "Event-Name: CHANNEL_BRIDGE\nCore-UUID: 6f1d2c0e-4c55-4a4b-9d0e-0b9c1f2a3b4c\n"
        "FreeSWITCH-Hostname: pbx1\nEvent-Calling-Function: switch_core_session\n"
        "Channel-State: CS_EXCHANGE_MEDIA\nCall-Direction: outbound\n"
        "Caller-Caller-ID-Number: " +
        ext +
        "\nCaller-Callee-ID-Number: 5550100\n"
        "variable_effective_callee_id_number: " +
        std::to_string(monoNs()) + "\n\n";
    std::string frame = "Content-Length: " + std::to_string(body.size()) +
                        "\nContent-Type: text/event-plain\n\n" + body;
    error_code ec;
    net::write(s, net::buffer(frame), ec);
    if (ec) return 1;
  }
  // Let the relay drain what is buffered before the close ends it.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  return 0;
}

struct Stats {
  std::size_t expected = 0;
  std::size_t received = 0;
  std::int64_t firstSent = INT64_MAX;
  std::int64_t lastReceived = 0;
  std::vector<std::int64_t> latencies;
};

// The sender's write time carried as the peer number: the digits after "peer_number":".
void countMessage(std::string_view text, std::int64_t now, Stats& st) {
  constexpr std::string_view kKey = "\"peer_number\":\"";
  auto at = text.find(kKey);
  if (at == std::string_view::npos) return;
  std::int64_t sent = 0;
  for (std::size_t i = at + kKey.size(); i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i)
    sent = sent * 10 + (text[i] - '0');
  st.firstSent = std::min(st.firstSent, sent);
  st.lastReceived = std::max(st.lastReceived, now);
  st.latencies.push_back(now - sent);
  ++st.received;
}

// One client after its handshake: the bytes read but not yet parsed, and the text of a
// message whose later fragments are still to come. Server frames are not masked:
//   byte 0: FIN (0x80) | opcode      byte 1: length 0..125, or 126 / 127 for a 16-bit /
//   64-bit big-endian length that follows; then the payload.
struct Client {
  int fd = -1;
  SSL* ssl = nullptr;  // with TLS
  std::vector<char> buf = std::vector<char>(16384);
  std::size_t have = 0;
  std::string fragments;
};

// Parses every whole frame in the client's buffer; false once the server sent a close.
bool parseFrames(Client& c, std::int64_t now, Stats& st) {
  std::size_t at = 0;
  bool open = true;
  while (open) {
    const auto* p = reinterpret_cast<const unsigned char*>(c.buf.data() + at);
    std::size_t left = c.have - at;
    if (left < 2) break;
    std::size_t header = 2;
    std::uint64_t len = p[1] & 0x7F;
    if (len == 126) {
      header = 4;
      if (left < header) break;
      len = (std::uint64_t(p[2]) << 8) | p[3];
    } else if (len == 127) {
      header = 10;
      if (left < header) break;
      len = 0;
      for (int i = 2; i < 10; ++i) len = (len << 8) | p[i];
    }
    if (left < header + len) {
      // Make room for a frame larger than the buffer.
      if (header + len > c.buf.size()) c.buf.resize(header + len);
      break;
    }
    std::string_view payload(c.buf.data() + at + header, len);
    bool fin = p[0] & 0x80;
    switch (p[0] & 0x0F) {
      case 0x1:  // text
      case 0x0:  // continuation
        if (fin && c.fragments.empty()) {
          countMessage(payload, now, st);
        } else {
          c.fragments.append(payload);
          if (fin) {
            countMessage(c.fragments, now, st);
            c.fragments.clear();
          }
        }
        break;
      case 0x8:  // close
        open = false;
        break;
      default:  // the relays send no pings; anything else is skipped
        break;
    }
    at += header + len;
  }
  std::memmove(c.buf.data(), c.buf.data() + at, c.have - at);
  c.have -= at;
  return open;
}

// The client TLS context when CALLPULSE_BENCH_CA names the relay's certificate, else null.
SSL_CTX* tlsContext() {
  static SSL_CTX* ctx = [] {
    const char* ca = std::getenv("CALLPULSE_BENCH_CA");
    if (!ca) return static_cast<SSL_CTX*>(nullptr);
    SSL_CTX* c = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_verify(c, SSL_VERIFY_PEER, nullptr);
    if (SSL_CTX_load_verify_locations(c, ca, nullptr) != 1) {
      std::fprintf(stderr, "cannot read %s\n", ca);
      std::exit(1);
    }
    return c;
  }();
  return ctx;
}

// recv() over the client's transport; -1 with EAGAIN when nothing is there yet. Over TLS
// it takes every byte already decrypted, so that no data waits unseen behind epoll (a
// record that is still partly in the kernel wakes epoll again).
ssize_t recvSome(Client& c, char* buf, std::size_t len) {
  if (!c.ssl) return ::recv(c.fd, buf, len, 0);
  std::size_t got = 0;
  // After the first record only what is already decrypted: the socket may be blocking.
  while (got < len && (got == 0 || SSL_pending(c.ssl) > 0)) {
    int n = SSL_read(c.ssl, buf + got, static_cast<int>(len - got));
    if (n > 0) {
      got += static_cast<std::size_t>(n);
      continue;
    }
    if (got > 0) break;
    if (SSL_get_error(c.ssl, n) == SSL_ERROR_WANT_READ) {
      errno = EAGAIN;
      return -1;
    }
    return 0;
  }
  return static_cast<ssize_t>(got);
}

bool sendAll(Client& c, const char* data, std::size_t len) {
  if (c.ssl) return SSL_write(c.ssl, data, static_cast<int>(len)) == static_cast<int>(len);
  return ::send(c.fd, data, len, MSG_NOSIGNAL) == ssize_t(len);
}

void closeClient(Client& c) {
  if (c.ssl) SSL_free(c.ssl);
  c.ssl = nullptr;
  ::close(c.fd);
}

// Connects and upgrades one client with blocking I/O; the socket is non-blocking after.
bool handshake(Client& c, const std::string& ext, const std::string& token) {
  c.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(9090);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (c.fd < 0 || ::connect(c.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    return false;
  int one = 1;
  ::setsockopt(c.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (SSL_CTX* ctx = tlsContext()) {
    c.ssl = SSL_new(ctx);
    SSL_set_fd(c.ssl, c.fd);
    if (SSL_connect(c.ssl) != 1) return false;
  }
  std::string req = "GET /telephony?ext=" + ext +
                    " HTTP/1.1\r\nHost: 127.0.0.1:9090\r\nUpgrade: websocket\r\n"
                    "Connection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                    "Sec-WebSocket-Version: 13\r\nSec-WebSocket-Protocol: bearer-" +
                    token + "\r\n\r\n";
  if (!sendAll(c, req.data(), req.size())) return false;
  std::string res;
  std::size_t end;
  while ((end = res.find("\r\n\r\n")) == std::string::npos) {
    char tmp[1024];
    ssize_t n = recvSome(c, tmp, sizeof tmp);
    if (n <= 0) return false;
    res.append(tmp, n);
  }
  if (!res.starts_with("HTTP/1.1 101")) {
    std::fprintf(stderr, "handshake: %s\n", res.substr(0, res.find('\r')).c_str());
    return false;
  }
  // Frames that came with the answer.
  std::memcpy(c.buf.data(), res.data() + end + 4, res.size() - end - 4);
  c.have = res.size() - end - 4;
  ::fcntl(c.fd, F_SETFL, ::fcntl(c.fd, F_GETFL) | O_NONBLOCK);
  return true;
}

// The clients on plain epoll and one read per readiness, parsing frames in place: the
// measuring end must cost less per message than any relay it measures.
int clients(int n, int exts, int events, const std::string& token, const std::string& readyFile) {
  Stats stats;
  stats.expected = std::size_t(events) * (n / exts);
  stats.latencies.reserve(stats.expected);
  std::vector<Client> all(n);
  int ep = ::epoll_create1(EPOLL_CLOEXEC);
  for (int i = 0; i < n; ++i) {
    if (!handshake(all[i], std::to_string(2000 + i % exts), token)) {
      std::fprintf(stderr, "client %d could not connect\n", i);
      return 1;
    }
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u32 = i;
    ::epoll_ctl(ep, EPOLL_CTL_ADD, all[i].fd, &ev);
  }
  std::ofstream(readyFile).put('\n');

  std::size_t lastSeen = 0;
  auto lastProgress = std::chrono::steady_clock::now();
  epoll_event ready[256];
  while (stats.received < stats.expected) {
    int k = ::epoll_wait(ep, ready, 256, 200);
    for (int j = 0; j < k; ++j) {
      Client& c = all[ready[j].data.u32];
      ssize_t got = recvSome(c, c.buf.data() + c.have, c.buf.size() - c.have);
      if (got < 0 && errno == EAGAIN) continue;
      bool open = got > 0;
      if (open) {
        c.have += got;
        open = parseFrames(c, monoNs(), stats);
      }
      if (!open) {
        ::epoll_ctl(ep, EPOLL_CTL_DEL, c.fd, nullptr);
        closeClient(c);
      }
    }
    if (stats.received != lastSeen) {
      lastSeen = stats.received;
      lastProgress = std::chrono::steady_clock::now();
    } else if (std::chrono::steady_clock::now() - lastProgress > std::chrono::seconds(60)) {
      break;
    }
  }
  auto& l = stats.latencies;
  std::sort(l.begin(), l.end());
  double p99 = l.empty() ? 0 : l[std::min(l.size() - 1, l.size() * 99 / 100)] / 1e6;
  double seconds = (stats.lastReceived - stats.firstSent) / 1e9;
  std::printf("delivered %zu of %zu, %.0f msg/s, p99 %.2f ms\n", stats.received, stats.expected,
              seconds > 0 ? stats.received / seconds : 0.0, p99);
  std::fflush(stdout);
  std::_Exit(stats.received == stats.expected ? 0 : 1);
}

double p99Of(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, v.size() * 99 / 100)];
}

int probe(const std::string& token, const std::string& ext, int tries, const std::string& goFile) {
  while (!std::filesystem::exists(goFile))
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the burst is under way
  std::vector<double> handshakes, pings;
  for (int i = 0; i < tries; ++i) {
    Client c;
    auto t0 = monoNs();
    // A relay that has ended (its burst is over) answers no more: report what we have.
    if (!handshake(c, ext, token)) break;
    auto t1 = monoNs();
    ::fcntl(c.fd, F_SETFL, ::fcntl(c.fd, F_GETFL) & ~O_NONBLOCK);
    // A masked ping with an empty payload (clients must mask, whatever the payload).
    const char ping[] = {'\x89', '\x80', 1, 2, 3, 4};
    if (!sendAll(c, ping, sizeof ping)) return 1;
    // Messages of EXT may come first; skip frames until the pong.
    bool ponged = false;
    while (!ponged) {
      std::size_t at = 0;
      while (!ponged && c.have - at >= 2) {
        const auto* p = reinterpret_cast<const unsigned char*>(c.buf.data() + at);
        std::size_t header = 2;
        std::uint64_t len = p[1] & 0x7F;
        if (len == 126) {
          header = 4;
          if (c.have - at < header) break;
          len = (std::uint64_t(p[2]) << 8) | p[3];
        } else if (len == 127) {
          header = 10;
          if (c.have - at < header) break;
          len = 0;
          for (int k = 2; k < 10; ++k) len = (len << 8) | p[k];
        }
        if (c.have - at < header + len) break;
        ponged = (p[0] & 0x0F) == 0xA;
        at += header + len;
      }
      std::memmove(c.buf.data(), c.buf.data() + at, c.have - at);
      c.have -= at;
      if (ponged) break;
      if (c.have == c.buf.size()) c.buf.resize(c.buf.size() * 2);
      ssize_t n = recvSome(c, c.buf.data() + c.have, c.buf.size() - c.have);
      if (n <= 0) break;
      c.have += n;
    }
    auto t2 = monoNs();
    closeClient(c);
    if (!ponged) break;
    handshakes.push_back((t1 - t0) / 1e6);
    pings.push_back((t2 - t1) / 1e6);
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::printf("handshake p99 %.2f ms, ping p99 %.2f ms (%zu of %d tries answered)\n",
              p99Of(handshakes), p99Of(pings), pings.size(), tries);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> a(argv + 1, argv + argc);
  try {
    if (a.size() == 4 && a[0] == "peer") return peer(std::stoi(a[1]), std::stoi(a[2]), a[3]);
    if (a.size() == 5 && a[0] == "probe") return probe(a[1], a[2], std::stoi(a[3]), a[4]);
    if (a.size() == 6 && a[0] == "clients")
      return clients(std::stoi(a[1]), std::stoi(a[2]), std::stoi(a[3]), a[4], a[5]);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "callpulse_bench: %s\n", e.what());
    return 1;
  }
  std::fputs(
      "usage: callpulse_bench peer EVENTS EXTS GO_FILE | clients N EXTS EVENTS TOKEN READY |\n"
      "       probe TOKEN EXT TRIES GO_FILE\n",
      stderr);
  return 2;
}
