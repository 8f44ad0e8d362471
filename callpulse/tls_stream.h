// A TLS connection as Beast's HTTP reader and writer see it, until the upgrade. Records
// are opened as they arrive and our answers sealed, all on the endpoint's thread; the
// WebSocket session then takes the socket and the TLS state over.
#pragma once

#include <array>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>
#include <memory>
#include <string>
#include <utility>

#include "callpulse/tls.h"

namespace callpulse {

// Gives Beast's HTTP reader and writer the stream surface they call: get_executor, async_read_some
// and async_write_some, over a TCP socket and a TlsChannel. Handlers capture this, so the object
// must outlive every pending operation, and at most one read may be pending, since all reads share
// raw_.
class TlsStream {
 public:
  using executor_type = boost::asio::ip::tcp::socket::executor_type;

  TlsStream(boost::asio::ip::tcp::socket&& socket, std::unique_ptr<TlsChannel> tls)
      : socket_(std::move(socket)), tls_(std::move(tls)) {}

  executor_type get_executor() { return socket_.get_executor(); }
  boost::asio::ip::tcp::socket& socket() { return socket_; }
  // After takeChannel, tls_ is null and no further read or write may go through this stream.
  // takePlain hands over data already opened, which would otherwise stay behind here.
  std::unique_ptr<TlsChannel> takeChannel() { return std::move(tls_); }
  // Application data opened but not yet read.
  std::string takePlain() { return std::exchange(plain_, {}); }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const Buffers& b) { readSome(b, std::move(handler)); }, token,
        buffers);
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, const Buffers& b) {
          // The caller's buffer sequence is copied into one string, because seal takes a single
          // contiguous view.
          std::string plain(boost::asio::buffer_size(b), '\0');
          boost::asio::buffer_copy(boost::asio::buffer(plain), b);
          auto wire = std::make_shared<std::string>();
          // A sealing failure is reported as connection_aborted. It is posted to the executor so
          // the handler never runs inside the initiating call.
          if (!tls_->seal(plain, *wire))
            return boost::asio::post(socket_.get_executor(), [h = std::move(handler)]() mutable {
              h(make_error_code(boost::asio::error::connection_aborted), 0);
            });
          // wire is captured into the completion so its bytes live until async_write is done. The
          // handler gets the plaintext length n, not the record length, since the caller counts
          // the bytes it handed in.
          boost::asio::async_write(
              socket_, boost::asio::buffer(*wire),
              [wire, n = plain.size(), h = std::move(handler)](
                  boost::system::error_code ec, std::size_t) mutable { h(ec, ec ? 0 : n); });
        },
        token, buffers);
  }

 private:
  template <class Buffers, class Handler>
  void readSome(const Buffers& buffers, Handler handler) {
    // Opened data or a stored failure is answered at once, without touching the socket. Buffered
    // data goes out before the error, because the error code is used only when the copy moved
    // nothing. Example: with 10 bytes buffered and a 4-byte buffer, reads return 4, 4, 2, and then
    // the failure with 0.
    if (!plain_.empty() || failure_) {
      std::size_t n = boost::asio::buffer_copy(buffers, boost::asio::buffer(plain_));
      plain_.erase(0, n);
      boost::system::error_code ec = n > 0 ? boost::system::error_code() : failure_;
      return boost::asio::post(socket_.get_executor(),
                               [h = std::move(handler), ec, n]() mutable { h(ec, n); });
    }
    socket_.async_read_some(
        boost::asio::buffer(raw_), [this, buffers, h = std::move(handler)](
                                       boost::system::error_code ec, std::size_t n) mutable {
          // A socket error is stored and the read restarts, so its answer comes from the buffered
          // branch above: first any data left, then the error.
          if (ec) {
            failure_ = ec;
            return readSome(buffers, std::move(h));
          }
          auto wire = std::make_shared<std::string>();
          // A failed handshake (say, a client that does not trust our certificate) ends
          // the connection like any other that ends early: quietly.
          if (!tls_->receive(std::string_view(raw_.data(), n), plain_, *wire))
            failure_ = make_error_code(boost::asio::error::connection_aborted);
          // With nothing to send back, the read restarts at once. Newly opened data is then
          // delivered; if there is none, another socket read follows, since a record may still be
          // incomplete.
          if (wire->empty()) return readSome(buffers, std::move(h));
          // Handshake replies and alerts are written before the read completes, so the handshake
          // moves on even though Beast only asked to read. After a failed receive the alert still
          // goes out, and the restart then reports the failure.
          boost::asio::async_write(socket_, boost::asio::buffer(*wire),
                                   [this, wire, buffers, h = std::move(h)](
                                       boost::system::error_code ec, std::size_t) mutable {
                                     // A write error is recorded only when no failure is stored
                                     // yet, so the first cause is the one reported.
                                     if (ec && !failure_) failure_ = ec;
                                     readSome(buffers, std::move(h));
                                   });
        });
  }

  boost::asio::ip::tcp::socket socket_;
  std::unique_ptr<TlsChannel> tls_;
  // Application data opened by receive and not yet copied to a reader; readSome and takePlain
  // drain it.
  std::string plain_;
  // The first error seen. It is never cleared, so every later read that finds no buffered data
  // ends with it.
  boost::system::error_code failure_;
  std::array<char, 16 * 1024 + 512> raw_{};
};

}  // namespace callpulse
