#include "callpulse/event_socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "callpulse/call_events.h"
#include "callpulse/frame_reader.h"
#include "callpulse/metrics.h"
#include "common/fd.h"
#include "common/logf.h"

namespace callpulse {
namespace {

void writeCommand(int fd, std::string_view command) {
  // A failed write is not acted on: the reads after it fail and end the connection.
  while (!command.empty()) {
    ssize_t n = ::send(fd, command.data(), command.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    command.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

std::string loginCommand(std::string_view password) {
  return "auth " + std::string(password) + "\n\n";
}

bool loginRefused(const Frame& reply) {
  auto it = reply.find("Reply-Text");
  return it != reply.end() && it->second.starts_with("-ERR");
}

int runEventSocket(const std::string& password, WsHub& hub, const EventLoopHooks& hooks,
                   unsigned short port) {
  std::string address = std::string(kEslHost) + ":" + std::to_string(port);
  common::logf("Connecting to ESL: %s", address);

  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  ::inet_pton(AF_INET, std::string(kEslHost).c_str(), &to.sin_addr);
  common::Fd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket || ::connect(socket.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
    common::logf("dial tcp %s: connect: %s", address, std::strerror(errno));
    return 1;
  }
  const int fd = socket.get();

  // Without a tick to give, waiting needs no time-out.
  const int tickMs = hooks.tick ? static_cast<int>(hooks.tickEvery.count()) : -1;
  BufferedReader reader([&](char* buf, std::size_t len) -> std::size_t {
    if (hooks.tick) hooks.tick();
    for (bool waited = false;;) {
      // Look without blocking first, so that what the clients' sockets hold is pushed out
      // only when the event socket has nothing more for now.
      ssize_t n = ::recv(fd, buf, len, MSG_DONTWAIT);
      if (n > 0) return static_cast<std::size_t>(n);
      if (n == 0) return 0;
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return 0;
      if (!waited && hooks.beforeWait) hooks.beforeWait();
      waited = true;
      // A quiet softswitch (no calls at night) is healthy: the wait wakes to tick.
      pollfd p{fd, POLLIN, 0};
      while (::poll(&p, 1, tickMs) == 0) hooks.tick();
    }
  });

  (void)readFrame(reader);  // greeting
  writeCommand(fd, loginCommand(password));
  // A wrong password is answered "-ERR invalid" before the softswitch closes; going on would
  // look like a clean run that ended, so say it and fail, and the supervisor backs off.
  if (auto reply = readFrame(reader); reply && loginRefused(*reply)) {
    common::logLine("ESL login refused");
    return 1;
  }
  writeCommand(fd, kSubscribeCommand);
  (void)readFrame(reader);  // subscription reply
  common::logLine("✅ ESL connected, waiting for events");
  metrics().eventSocketUp = true;
  if (hooks.subscribed) hooks.subscribed();

  while (auto frame = readFrame(reader)) handleCallEvent(*frame, hub);

  metrics().eventSocketUp = false;
  common::logLine("ESL disconnected");
  socket.reset();
  return 0;
}

}  // namespace callpulse
