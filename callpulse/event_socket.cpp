#include "callpulse/event_socket.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include "callpulse/call_events.h"
#include "callpulse/frame_reader.h"
#include "callpulse/log.h"

namespace callpulse {
namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using boost::system::error_code;

void writeCommand(tcp::socket& socket, std::string_view command) {
  // A failed write is not acted on: the reads after it fail and end the connection. The
  // socket does not block, and a command of a few bytes always fits its send buffer.
  error_code ignored;
  net::write(socket, net::buffer(command.data(), command.size()), ignored);
}

}  // namespace

std::string loginCommand(std::string_view password) {
  return "auth " + std::string(password) + "\n\n";
}

int runEventSocket(net::io_context& io, const std::string& password, WsHub& hub,
                   const std::function<void()>& beforeWait, unsigned short port) {
  std::string address = std::string(kEslHost) + ":" + std::to_string(port);
  logf("Connecting to ESL: %s", address);

  // Waits run the I/O context, so WebSocket clients are served meanwhile.
  auto runUntil = [&io](const bool& done) {
    while (!done)
      if (io.run_one() == 0) return false;
    return true;
  };

  tcp::socket socket(io);
  error_code ec;
  bool connected = false;
  socket.async_connect(tcp::endpoint(net::ip::make_address_v4(kEslHost), port), [&](error_code e) {
    ec = e;
    connected = true;
  });
  if (!runUntil(connected)) ec = net::error::operation_aborted;
  if (ec) {
    logf("dial tcp %s: connect: %s", address, ec.message());
    return 1;
  }
  socket.non_blocking(true, ec);

  BufferedReader reader([&](char* buf, std::size_t len) -> std::size_t {
    for (;;) {
      error_code rec;
      std::size_t n = socket.read_some(net::buffer(buf, len), rec);
      if (!rec) return n;
      if (rec != net::error::would_block) return 0;
      if (beforeWait) beforeWait();
      bool readable = false;
      socket.async_wait(tcp::socket::wait_read, [&](error_code e) {
        rec = e;
        readable = true;
      });
      if (!runUntil(readable) || rec) return 0;
    }
  });

  (void)readFrame(reader);  // greeting
  writeCommand(socket, loginCommand(password));
  (void)readFrame(reader);  // login reply
  writeCommand(socket, kSubscribeCommand);
  (void)readFrame(reader);  // subscription reply
  logLine("✅ ESL connected, waiting for events");

  while (auto frame = readFrame(reader)) handleCallEvent(*frame, hub);

  logLine("ESL disconnected");
  socket.close(ec);
  return 0;
}

}  // namespace callpulse
