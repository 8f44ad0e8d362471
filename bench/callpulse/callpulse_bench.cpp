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
#include <algorithm>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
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

class Client : public std::enable_shared_from_this<Client> {
 public:
  Client(net::io_context& ioc, Stats& stats) : ws_(ioc), stats_(stats) {}

  void start(std::string ext, std::string token, std::function<void()> onOpen) {
    ws_.next_layer().connect(tcp::endpoint(net::ip::make_address("127.0.0.1"), 9090));
    ws_.next_layer().set_option(tcp::no_delay(true));
    ws_.set_option(websocket::stream_base::decorator([token](websocket::request_type& req) {
      req.set(beast::http::field::sec_websocket_protocol, "bearer-" + token);
    }));
    ws_.async_handshake("127.0.0.1:9090", "/telephony?ext=" + ext,
                        [self = shared_from_this(), onOpen](error_code ec) {
                          if (ec) {
                            std::fprintf(stderr, "handshake: %s\n", ec.message().c_str());
                            std::exit(1);
                          }
                          onOpen();
                          self->read();
                        });
  }

 private:
  void read() {
    ws_.async_read(buf_, [self = shared_from_this()](error_code ec, std::size_t) {
      if (ec) return;
      auto now = monoNs();
      std::string text = beast::buffers_to_string(self->buf_.data());
      self->buf_.consume(self->buf_.size());
      auto key = text.find("\"peer_number\":\"");
      if (key != std::string::npos) {
        std::int64_t sent = std::stoll(text.substr(key + 15));
        auto& st = self->stats_;
        st.firstSent = std::min(st.firstSent, sent);
        st.lastReceived = std::max(st.lastReceived, now);
        st.latencies.push_back(now - sent);
        ++st.received;
      }
      self->read();
    });
  }

  websocket::stream<tcp::socket> ws_;
  beast::flat_buffer buf_;
  Stats& stats_;
};

int clients(int n, int exts, int events, const std::string& token, const std::string& readyFile) {
  net::io_context ioc;
  Stats stats;
  stats.expected = std::size_t(events) * (n / exts);
  stats.latencies.reserve(stats.expected);
  int open = 0;
  std::vector<std::shared_ptr<Client>> all;
  for (int i = 0; i < n; ++i) {
    auto c = std::make_shared<Client>(ioc, stats);
    c->start(std::to_string(2000 + i % exts), token, [&] {
      if (++open == n) std::ofstream(readyFile).put('\n');
    });
    all.push_back(c);
  }
  std::size_t lastSeen = 0;
  auto lastProgress = std::chrono::steady_clock::now();
  while (stats.received < stats.expected) {
    ioc.run_for(std::chrono::milliseconds(200));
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

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> a(argv + 1, argv + argc);
  try {
    if (a.size() == 4 && a[0] == "peer") return peer(std::stoi(a[1]), std::stoi(a[2]), a[3]);
    if (a.size() == 6 && a[0] == "clients")
      return clients(std::stoi(a[1]), std::stoi(a[2]), std::stoi(a[3]), a[4], a[5]);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "callpulse_bench: %s\n", e.what());
    return 1;
  }
  std::fputs(
      "usage: callpulse_bench peer EVENTS EXTS GO_FILE | clients N EXTS EVENTS TOKEN READY\n",
      stderr);
  return 2;
}
