#include "callpulse/event_socket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "callpulse/call_events.h"
#include "callpulse/frame_reader.h"
#include "callpulse/metrics.h"
#include "common/fd.h"
#include "common/interrupted_calls.h"
#include "common/logf.h"
#include "common/tcp_keepalive.h"

namespace callpulse {
namespace {

using Clock = std::chrono::steady_clock;

void writeCommand(int fd, std::string_view command) {
  // A failed write is not acted on: the reads after it fail and end the connection.
  while (!command.empty()) {
    ssize_t n = ::send(fd, command.data(), command.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    command.remove_prefix(static_cast<std::size_t>(n));
  }
}

// One line of the log: surrounding blanks dropped, line breaks inside made spaces.
std::string oneLine(std::string_view text) {
  std::string out;
  for (char c : text) out += c == '\r' || c == '\n' ? ' ' : c;
  auto first = out.find_first_not_of(' ');
  if (first == std::string::npos) return {};
  return out.substr(first, out.find_last_not_of(' ') - first + 1);
}

// The event socket's connection state as the metrics and the status line show it.
class LinkState {
 public:
  void subscribed() {
    subscribed_ = true;
    publish();
  }
  void stalled(bool on) {
    if (on == stalled_) return;
    stalled_ = on;
    publish();
  }
  void lost() {
    subscribed_ = stalled_ = false;
    publish();
  }

 private:
  void publish() {
    metrics().eventSocketStalled = subscribed_ && stalled_;
    metrics().eventSocketUp = subscribed_ && !stalled_;
  }
  bool subscribed_ = false;
  bool stalled_ = false;
};

int toMs(Clock::duration d) {
  return static_cast<int>(
      std::clamp<long long>(std::chrono::ceil<std::chrono::milliseconds>(d).count(), 0, 1 << 30));
}

}  // namespace

std::string loginCommand(std::string_view password) {
  return "auth " + std::string(password) + "\n\n";
}

std::optional<std::string> refusalOf(const FrameRead& reply) {
  if (reply.kind != FrameRead::Kind::Whole) return std::nullopt;
  if (auto type = reply.frame.find("Content-Type");
      type != reply.frame.end() && type->second == "text/rude-rejection") {
    std::string text = oneLine(reply.body);
    return text.empty() ? "rude rejection" : text;
  }
  auto it = reply.frame.find("Reply-Text");
  if (it != reply.frame.end() && it->second.starts_with("-ERR")) return oneLine(it->second);
  return std::nullopt;
}

int runEventSocket(const EventSocketOptions& options, WsHub& hub, const EventLoopHooks& hooks) {
  std::string address = std::string(kEslHost) + ":" + std::to_string(options.port);
  common::logf("Connecting to ESL: %s", address);

  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(options.port);
  ::inet_pton(AF_INET, std::string(kEslHost).c_str(), &to.sin_addr);
  common::Fd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  const int err = !socket ? errno
                          : common::connectSocket(
                                socket.get(), reinterpret_cast<const sockaddr*>(&to), sizeof to);
  if (err != 0) {
    common::logf("dial tcp %s: connect: %s", address, std::strerror(err));
    return 1;
  }
  const int fd = socket.get();
  // A softswitch host that vanishes without a reset is noticed within about a minute, also
  // on a quiet night without events.
  if (auto kept = common::enableKeepalive(fd); !kept)
    common::logf("⚠️ No TCP keepalive on the event socket: %s", kept.error().message);

  LinkState link;
  bool stalledOut = false;
  BufferedReader* reader = nullptr;
  // Without a tick to give, a quiet wait needs no time-out.
  const int tickMs = hooks.tick ? static_cast<int>(hooks.tickEvery.count()) : -1;
  // How long to wait for input: until the next tick, and while a frame is under way, until
  // it is to be shown stalled or its deadline has passed. False when the deadline has.
  auto waitFor = [&](int& timeout) {
    timeout = tickMs;
    auto begun = reader->frameBegunAt();
    if (!begun) return true;
    const auto now = Clock::now();
    const auto deadline = *begun + options.frameDeadline;
    if (now >= deadline) return false;
    auto until = deadline;
    if (now - *begun >= kStallShownAfter)
      link.stalled(true);
    else
      until = *begun + kStallShownAfter;
    timeout = timeout < 0 ? toMs(until - now) : std::min(timeout, toMs(until - now));
    return true;
  };
  auto readSome = [&](char* buf, std::size_t len) -> std::size_t {
    // Every event the last read brought has been broadcast: their messages go out now,
    // one write per client.
    hub.flush();
    if (hooks.tick) hooks.tick();
    for (;;) {
      // Under a burst there is nearly always more to read: look without blocking first,
      // and wait only when there is not.
      ssize_t n = ::recv(fd, buf, len, MSG_DONTWAIT);
      if (n > 0) {
        link.stalled(false);
        return static_cast<std::size_t>(n);
      }
      if (n == 0) return 0;
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return 0;
      // A quiet softswitch (no calls at night) is healthy: the wait wakes to tick. One that
      // stops in the middle of a frame is not, and gets until the frame's deadline.
      for (int timeout = -1;;) {
        if (!waitFor(timeout)) {
          stalledOut = true;
          return 0;
        }
        pollfd p{fd, POLLIN, 0};
        int ready = ::poll(&p, 1, timeout);
        if (ready > 0) break;
        if (ready < 0 && errno != EINTR) return 0;
        if (hooks.tick) hooks.tick();
      }
    }
  };
  // Large enough that a burst of events arrives in few reads, and so reaches each client
  // in few writes.
  BufferedReader buffered(readSome, 64 * 1024);
  reader = &buffered;

  // Ends the connection as lost: a stalled or cut frame is said, then the end as always.
  auto lost = [&](const FrameRead& last) {
    if (stalledOut)
      common::logf(
          "ESL stalled: a frame begun %lld s ago is not whole, giving the connection up",
          static_cast<long long>(
              std::chrono::duration_cast<std::chrono::seconds>(options.frameDeadline).count()));
    else if (last.kind == FrameRead::Kind::CutShort && last.bodyPromised > 0)
      common::logf("ESL frame cut short by the closed connection, dropped (%zu of %lld body bytes)",
                   last.bodyArrived, last.bodyPromised);
    else if (last.kind == FrameRead::Kind::CutShort)
      common::logLine("ESL frame cut short by the closed connection, dropped (in its header)");
    link.lost();
    common::logLine("ESL disconnected");
    socket.reset();
    return 0;
  };

  // The greeting; a softswitch whose access list refuses us says so in place of it.
  FrameRead got = nextFrame(buffered);
  if (got.kind != FrameRead::Kind::Whole) return lost(got);
  if (auto refused = refusalOf(got)) {
    common::logf("ESL connection refused: %s", *refused);
    return 1;
  }
  // A wrong password is answered "-ERR invalid" before the softswitch closes, and a refused
  // subscription would leave us waiting for events that never come; going on would look
  // like a healthy run, so say it and fail, and the supervisor backs off.
  writeCommand(fd, loginCommand(options.password));
  got = nextFrame(buffered);
  if (got.kind != FrameRead::Kind::Whole) return lost(got);
  if (auto refused = refusalOf(got)) {
    common::logf("ESL login refused: %s", *refused);
    return 1;
  }
  writeCommand(fd, kSubscribeCommand);
  got = nextFrame(buffered);
  if (got.kind != FrameRead::Kind::Whole) return lost(got);
  if (auto refused = refusalOf(got)) {
    common::logf("ESL subscription refused: %s", *refused);
    return 1;
  }
  common::logLine("✅ ESL connected, waiting for events");
  link.subscribed();
  if (hooks.subscribed) hooks.subscribed();
  hub.holdBroadcasts();

  for (;;) {
    got = nextFrame(buffered);
    if (got.kind != FrameRead::Kind::Whole) return lost(got);
    handleCallEvent(got.frame, hub);
  }
}

}  // namespace callpulse
