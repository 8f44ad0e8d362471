// A STOMP 1.0-1.2 client over TCP or TLS: connect with heart-beats, subscribe, receive,
// unsubscribe, disconnect. Every operation is a coroutine awaited on the caller's executor.
// Each connection's socket, timers and reading run on its own executor (the caller's unless
// ConnectOptions::executor names another, such as a network thread's): there it reads and
// beats whatever its user is doing, keeping up to a handful of messages per subscription
// while the user is busy. The frame bytes come from stomp/frame.h.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "brokerdrain/error.h"
#include "brokerdrain/stomp/frame.h"
#include "brokerdrain/stomp/transport.h"
#include "common/tcp_keepalive.h"

namespace brokerdrain::stomp {

namespace asio = boost::asio;
using namespace std::chrono_literals;

struct ConnectOptions {
  std::string login;  // with `passcode`: both left out of CONNECT when both are empty
  std::string passcode;
  // TLS over the TCP connection, the broker's certificate checked against the host name of
  // the address; a failed handshake or check fails open().
  bool tls = false;
  TlsOptions tlsOptions;
  // What we offer to send and ask to receive, in this order in the heart-beat header.
  std::chrono::milliseconds sendHeartBeat = 10000ms;
  std::chrono::milliseconds receiveHeartBeat = 10000ms;
  // The link counts as lost when nothing arrives for twice the negotiated receive interval
  // plus this grace; our own beats go out this much before the negotiated send interval.
  std::chrono::milliseconds heartBeatGrace = 5000ms;
  // Limit for the TCP connection, the TLS handshake and the broker's CONNECTED reply.
  std::chrono::milliseconds connectTimeout = 10000ms;
  // Limit for the receipt of a DISCONNECT.
  std::chrono::milliseconds receiptTimeout = 10000ms;
  // Messages a subscription holds while its reader is busy: reading pauses once this many
  // wait (the frames of the read that filled it are handed on as well) and goes on once
  // fewer do.
  std::size_t subscriptionBuffer = 16;
  // A frame larger than this is refused (logged with its size, and the connection ends).
  // With auto acknowledgement the broker has already counted such a message as delivered,
  // so by default every frame it sends is taken, whatever its size.
  std::size_t maxFrameBytes = SIZE_MAX;
  // TCP keepalive on the connection's socket, so that a broker that vanished without a reset
  // is noticed even when it sends no heart-beats (heart-beat:0,0) or while reading is paused.
  common::KeepaliveTimes keepalive;
  // Told true once the handshake has succeeded and false once, when that connection is down
  // (lost, timed out, refused a frame, or closed by us); called on the connection's executor.
  std::function<void(bool up)> linkChanged;
  // Where the client writes lines of its own (lost connection, broker ERROR frames); called
  // on the connection's executor.
  std::function<void(std::string_view)> log;
  // Where the connection's socket and timers run; the caller's executor when unset. Must be
  // served by one thread.
  std::optional<asio::any_io_executor> executor;
};

struct Message {
  std::string destination;
  std::string contentType;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

class Connection;

// The acknowledgement owed for one message of a client-acknowledged subscription, sent once
// the message is safe. Should its connection be gone by then, nothing is sent: the broker
// delivers the message again on the next connection.
class Ack {
 public:
  Ack() = default;
  explicit operator bool() const { return !frame_.empty(); }

 private:
  friend class Connection;
  friend void sendAcks(std::vector<Ack>& acks);
  std::weak_ptr<void> conn_;  // the connection's Impl
  std::string frame_;         // the encoded ACK frame
};

// Sends every acknowledgement of `acks`, in order, and empties it. Those of one connection
// go out in one write, with one wake of its thread.
void sendAcks(std::vector<Ack>& acks);

// Messages of one subscription, in the order the broker sent them.
class Subscription {
 public:
  // The next item: a message, or an error (lost connection, heart-beat time-out, broker
  // ERROR frame) after which the subscription has ended. Nothing once it has ended.
  asio::awaitable<std::optional<std::expected<Message, Error>>> next();

  const std::string& id() const { return id_; }
  const std::string& destination() const { return destination_; }

  struct Shared;

 private:
  friend class Connection;
  Subscription(std::string id, std::string destination, std::shared_ptr<Shared> shared)
      : id_(std::move(id)), destination_(std::move(destination)), shared_(std::move(shared)) {}

  std::string id_;
  std::string destination_;
  std::shared_ptr<Shared> shared_;
  // Items taken from the connection in one go, handed out one by one.
  std::vector<std::expected<Message, Error>> batch_;
  std::size_t used_ = 0;
};

class Connection {
 public:
  // Connects to "host:port" and completes the STOMP handshake. An ERROR reply or an
  // unsupported version is an error.
  static asio::awaitable<std::expected<std::unique_ptr<Connection>, Error>> open(
      std::string address, ConnectOptions options);
  // Closes the socket (on the connection's executor); its reading coroutine then ends.
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Sends SUBSCRIBE with an id unique within the process, then `extraHeaders`; fails when
  // the connection has already failed.
  asio::awaitable<std::expected<std::unique_ptr<Subscription>, Error>> subscribe(
      std::string destination, std::string ack,
      std::vector<std::pair<std::string, std::string>> extraHeaders = {});

  // The ACK for `message` of `sub`, as the negotiated version has it: 1.2 names the
  // MESSAGE's "ack" header as "id", 1.1 its "message-id" and the subscription, 1.0 the
  // "message-id" alone.
  Ack ackFor(const Subscription& sub, const Message& message) const;

  // Sends UNSUBSCRIBE unless the subscription has already ended.
  asio::awaitable<std::expected<void, Error>> unsubscribe(Subscription& sub);

  // Ends the connection without losing what the broker has sent already: sends DISCONNECT
  // asking for a receipt and goes on reading. Messages that arrive before the receipt are
  // handed on through their subscriptions as usual; with the receipt, the subscriptions end
  // without an error and the socket is closed. Should the receipt not come within `limit`,
  // or the link drop, they end with that error. Returns at once.
  void finish(std::chrono::milliseconds limit);

  // When the connection still stands: sends DISCONNECT asking for a receipt and waits for
  // it. Closes the socket in every case.
  asio::awaitable<std::expected<void, Error>> disconnect();

  Version version() const;
  // Negotiated intervals; zero when that direction has no heart-beats.
  std::chrono::milliseconds sendInterval() const;
  std::chrono::milliseconds receiveTimeout() const;

  struct Impl;

 private:
  explicit Connection(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

// "host:port" split; the host may be a bracketed IPv6 literal.
std::expected<std::pair<std::string, std::string>, Error> splitHostPort(std::string_view address);

}  // namespace brokerdrain::stomp
