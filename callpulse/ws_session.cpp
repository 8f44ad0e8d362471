#include "callpulse/ws_session.h"

#include <array>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <vector>

#include "callpulse/metrics.h"
#include "callpulse/ws_frame.h"
#include "callpulse/ws_send_queue.h"
#include "common/logf.h"

namespace callpulse {
namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

// Lives on the endpoint's thread, but for queue(), which the broadcasting thread calls and
// which only reaches the send queue's lock.
class WsSession : public WsConn, public std::enable_shared_from_this<WsSession> {
 public:
  WsSession(tcp::socket&& socket, std::unique_ptr<TlsChannel> tls, std::string ext,
            SessionLinks links)
      : socket_(std::move(socket)),
        tls_(std::move(tls)),
        queue_(socket_, tls_.get()),
        pingTimer_(socket_.get_executor()),
        hub_(std::move(links.hub)),
        ext_(std::move(ext)),
        pingInterval_(links.pingInterval) {}

  // Writes the handshake answer, then files the connection in the hub and reads what the
  // client sends, starting with `early`. Nothing else writes before the answer is out.
  void start(std::string answer, std::string early) {
    queue_.bind(weak_from_this(), {.failed = [this](bool late) { onWriteFailed(late); },
                                   .lastSent = [this] { end(); }});
    if (tls_) {
      std::string wire;
      if (!tls_->seal(answer, wire)) return end();
      answer = std::move(wire);
    }
    auto text = std::make_shared<std::string>(std::move(answer));
    net::async_write(socket_, net::buffer(*text),
                     [self = shared_from_this(), text, early = std::move(early)](
                         error_code ec, std::size_t) mutable {
                       // A client gone before the answer was out never counts as connected.
                       if (ec) return self->end();
                       if (auto hub = self->hub_.lock()) hub->registerConn(self->ext_, self);
                       common::logf("WS connected: %s", self->ext_);
                       self->armPing();
                       if (!self->onBytes(early)) return;
                       self->readLoop();
                     });
  }

  bool queue(const WireFrame& frame, Clock::time_point deadline) override {
    return queue_.push(frame, deadline);
  }

  void write() override {
    if (!ended_) queue_.write();
  }

 private:
  void onWriteFailed(bool late) {
    if (late) metrics().dropped(Drop::WriteDeadline);
    end();
  }

  void readLoop() {
    socket_.async_read_some(net::buffer(readBuffer_),
                            [self = shared_from_this()](error_code ec, std::size_t n) {
                              if (ec || self->ended_) return self->end();
                              std::string_view bytes(self->readBuffer_.data(), n);
                              if (!(self->tls_ ? self->onTlsBytes(bytes) : self->onBytes(bytes)))
                                return;
                              self->readLoop();
                            });
  }

  // Opens the client's records; what TLS answers itself goes out in order with our frames.
  // False once the session is ending.
  bool onTlsBytes(std::string_view bytes) {
    std::string plain, wire;
    auto opened = tls_->receive(bytes, plain, wire);
    queue_.pushSealed(std::move(wire));
    if (!opened || ended_) {
      end();
      return false;
    }
    return onBytes(plain);
  }

  // What the client sent: data is dropped (text once checked to be UTF-8), pings
  // answered, a close answered and the connection ended once our close is out. False once
  // the session is ending.
  bool onBytes(std::string_view bytes) {
    if (bytes.empty()) return !ended_;
    std::vector<ControlFrame> controls;
    auto ok = reader_.feed(bytes, controls);
    for (auto& c : controls) {
      if (ended_) return false;
      if (c.opcode == Opcode::Ping) {
        queue_.pushControl(encodeControlFrame(Opcode::Pong, c.payload));
      } else if (c.opcode == Opcode::Pong) {
        unansweredPings_ = 0;
      } else if (c.opcode == Opcode::Close) {
        // A valid code is echoed; a code that may not be sent or a reason that is not
        // UTF-8 is answered as the protocol error it is.
        queue_.pushControl(answerClose(c.payload), /*last=*/true);
        return false;
      }
    }
    if (!ok) {
      queue_.pushControl(encodeCloseFrame(ok.error()), /*last=*/true);
      return false;
    }
    return !ended_;
  }

  // Leaves the hub and closes the socket; runs once in effect.
  void end() {
    if (ended_) return;
    ended_ = true;
    if (auto hub = hub_.lock()) hub->unregisterConn(ext_, shared_from_this());
    queue_.stop();
    error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
    pingTimer_.cancel();
  }

  void armPing() {
    if (pingInterval_.count() <= 0 || ended_) return;
    pingTimer_.expires_at(std::max(queue_.lastWrite() + pingInterval_, Clock::now()));
    pingTimer_.async_wait([self = shared_from_this()](error_code ec) {
      if (!ec) self->onPingTimer();
    });
  }

  void onPingTimer() {
    if (ended_) return;
    if (unansweredPings_ >= 2) {
      common::logf("WS client missed two pings, dropped: %s", ext_);
      metrics().dropped(Drop::MissedPings);
      return end();
    }
    if (Clock::now() - queue_.lastWrite() >= pingInterval_) {
      ++unansweredPings_;
      queue_.pushControl(encodeControlFrame(Opcode::Ping));
    }
    armPing();
  }

  tcp::socket socket_;
  std::unique_ptr<TlsChannel> tls_;  // null for plain connections
  SendQueue queue_;
  net::steady_timer pingTimer_;
  ClientFrameReader reader_;
  int unansweredPings_ = 0;
  bool ended_ = false;
  std::array<char, 4096> readBuffer_{};
  std::weak_ptr<WsHub> hub_;
  std::string ext_;
  std::chrono::milliseconds pingInterval_;
};

}  // namespace

void startWsSession(tcp::socket&& socket, std::unique_ptr<TlsChannel> tls, std::string ext,
                    SessionLinks links, std::string answer, std::string early) {
  std::make_shared<WsSession>(std::move(socket), std::move(tls), std::move(ext), std::move(links))
      ->start(std::move(answer), std::move(early));
}

}  // namespace callpulse
