/*
 * Checks MetricsText's exact output, including escaped labels and NaN, and that promtool accepts
 * it; then it drives the metrics server over loopback sockets. The server tests run the io_context
 * on a second thread while the test thread makes blocking requests through exchange. They stop and
 * join that thread before reading shared counters. Each test finds a free port by binding a probe
 * acceptor to port 0 and closing it.
 */
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <cmath>
#include <thread>

#include "common/metrics_server.h"
#include "common/metrics_text.h"
#include "tests/harness/promtool_check.h"

namespace common {
namespace {

// The label value holds a double quote, a backslash and a line feed, and each must come out
// escaped; the parentheses in the HELP text pass through unchanged.
TEST(MetricsText, FamiliesAndSamplesPassPromtoolWithEscapedLabels) {
  MetricsText m;
  m.family("demo_up", "gauge", "Whether the peer is up (1) or not (0).")
      .sample("demo_up", {{"peer", "a\"b\\c\nd"}, {"role", "source"}}, std::int64_t{1});
  m.family("demo_rows_total", "counter", "Rows copied.")
      .sample("demo_rows_total", {}, std::int64_t{12480});
  m.family("demo_last_cycle_seconds", "gauge", "Seconds the last cycle took.")
      .sample("demo_last_cycle_seconds", {}, 0.25)
      .sample("demo_last_cycle_seconds", {{"kind", "nan"}}, std::nan(""));
  const std::string text = m.text();
  EXPECT_EQ(text,
            "# HELP demo_up Whether the peer is up (1) or not (0).\n"
            "# TYPE demo_up gauge\n"
            "demo_up{peer=\"a\\\"b\\\\c\\nd\",role=\"source\"} 1\n"
            "# HELP demo_rows_total Rows copied.\n"
            "# TYPE demo_rows_total counter\n"
            "demo_rows_total 12480\n"
            "# HELP demo_last_cycle_seconds Seconds the last cycle took.\n"
            "# TYPE demo_last_cycle_seconds gauge\n"
            "demo_last_cycle_seconds 0.25\n"
            "demo_last_cycle_seconds{kind=\"nan\"} NaN\n");
  EXPECT_EQ(harness::promtoolProblems(text, testing::TempDir()), "");
}

// Sends one raw request to the listener and reads until the server closes.
std::string exchange(unsigned short port, const std::string& request) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket s(io);
  s.connect({boost::asio::ip::make_address("127.0.0.1"), port});
  boost::asio::write(s, boost::asio::buffer(request));
  std::string out;
  boost::system::error_code ec;
  // The read stops only on an error, normally eof when the server closes. Catching it in ec keeps
  // the call from throwing, so the bytes that did arrive are returned.
  boost::asio::read(s, boost::asio::dynamic_buffer(out), ec);
  return out;
}

TEST(MetricsServer, ServesMetricsOnlyAndRefusesATakenPort) {
  boost::asio::io_context io;
  // Port 0 is refused by the parser, so find a free port first.
  boost::asio::ip::tcp::acceptor probe(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const auto port = probe.local_endpoint().port();
  probe.close();
  const std::string listen = "127.0.0.1:" + std::to_string(port);
  int scrapes = 0;
  // The producer counts its calls. Only the /metrics request below should reach it, so the count
  // ends at 1.
  ASSERT_TRUE(startMetricsServer(io.get_executor(), listen, [&] {
                ++scrapes;
                return std::string("demo_total 3\n");
              }).has_value());
  // A second server on the same address, now bound, must fail to start.
  EXPECT_FALSE(startMetricsServer(io.get_executor(), listen, [] { return std::string(); }));
  std::thread runner([&] { io.run(); });
  const auto ok = exchange(port, "GET /metrics HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_NE(ok.find("HTTP/1.1 200 OK\r\n"), std::string::npos) << ok;
  EXPECT_NE(ok.find("Content-Type: text/plain; version=0.0.4; charset=utf-8"), std::string::npos);
  EXPECT_TRUE(ok.ends_with("\r\n\r\ndemo_total 3\n")) << ok;
  const auto other = exchange(port, "GET /other HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_NE(other.find("HTTP/1.1 404 Not Found\r\n"), std::string::npos) << other;
  // scrapes is read only after join, so the server thread no longer touches it.
  io.stop();
  runner.join();
  EXPECT_EQ(scrapes, 1);
}

TEST(MetricsServer, ACrowdOfIdleClientsIsCappedAndTimedOutWhileScrapesGoOn) {
  namespace asio = boost::asio;
  asio::io_context io;
  asio::ip::tcp::acceptor probe(io, {asio::ip::make_address("127.0.0.1"), 0});
  const auto port = probe.local_endpoint().port();
  probe.close();
  // At most four connections at a time, and 300 ms per request; the timings checked below are
  // measured against these.
  const MetricsLimits limits{.maxConnections = 4,
                             .requestDeadline = std::chrono::milliseconds(300)};
  ASSERT_TRUE(startMetricsServer(
      io.get_executor(), "127.0.0.1:" + std::to_string(port),
      [] { return std::string("demo_total 1\n"); }, limits));
  std::thread runner([&] { io.run(); });

  asio::io_context clients;
  const asio::ip::tcp::endpoint server(asio::ip::make_address("127.0.0.1"), port);
  // Four connections hold every place: one sends nothing, three stop half-way through a head.
  std::vector<asio::ip::tcp::socket> crowd;
  for (int i = 0; i < 4; ++i) {
    crowd.emplace_back(clients).connect(server);
    // The first socket sends nothing and the other three send a partial head, so none of them
    // completes a request.
    if (i > 0) asio::write(crowd.back(), asio::buffer(std::string("GET /metrics HTTP/1.1\r\nHo")));
  }
  // Gives the server time to accept all four before the fifth connects.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  // The fifth is closed at once, without an answer.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(exchange(port, "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n"), "");
  // Being closed well under the 300 ms deadline shows that the cap turned the fifth away, not a
  // timeout.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(250));
  // Past the deadline the crowd is gone, every socket closed by the server, and a scrape
  // gets through again.
  for (auto& s : crowd) {
    char byte;
    boost::system::error_code ec;
    asio::read(s, asio::buffer(&byte, 1), ec);
    // eof on the first byte means the server closed the socket without writing anything.
    EXPECT_EQ(ec, asio::error::eof);
  }
  const auto ok = exchange(port, "GET /metrics HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(ok.ends_with("demo_total 1\n")) << ok;
  io.stop();
  runner.join();
}

}  // namespace
}  // namespace common
