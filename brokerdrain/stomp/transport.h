// The byte stream under a STOMP connection: a plain TCP socket, or TLS over one. Reading,
// writing and closing look the same for both, so the client handles frames alike whichever
// it is; only the handshake differs.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "brokerdrain/error.h"

namespace brokerdrain::stomp {

namespace asio = boost::asio;

// How a TLS connection checks its peer.
struct TlsOptions {
  // PEM file of the certificates trusted to sign brokers' certificates; empty: the system's
  // trust store (OpenSSL's default paths, or the Windows "ROOT" store).
  std::string caFile;
};

// A client context: TLS 1.2 or later, the peer's certificate chain verified against the
// trust source of `options`.
std::expected<std::unique_ptr<asio::ssl::context>, Error> makeTlsContext(const TlsOptions& options);

class Transport {
 public:
  using executor_type = asio::any_io_executor;

  explicit Transport(const executor_type& executor) : socket_(executor) {}
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // The TCP connection under either kind: connect, options, addresses, close.
  asio::ip::tcp::socket& socket() { return socket_; }
  executor_type get_executor() { return socket_.get_executor(); }

  // Runs the TLS handshake over the connected socket, checking that the certificate names
  // `host` (a DNS name, also sent as SNI, or an IP address). From then on every byte
  // goes through TLS. The error tells why the handshake or the verification failed.
  asio::awaitable<std::expected<void, Error>> startTls(const std::string& host,
                                                       const TlsOptions& options);

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    if (tls_) return tls_->async_read_some(buffers, std::forward<Token>(token));
    return socket_.async_read_some(buffers, std::forward<Token>(token));
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    if (tls_) return tls_->async_write_some(buffers, std::forward<Token>(token));
    return socket_.async_write_some(buffers, std::forward<Token>(token));
  }

  // Shuts the socket down and closes it; TLS needs no goodbye of its own, as the STOMP
  // DISCONNECT receipt has already ended the exchange.
  void close();

 private:
  asio::ip::tcp::socket socket_;
  std::unique_ptr<asio::ssl::context> context_;  // outlives tls_, which refers to it
  std::optional<asio::ssl::stream<asio::ip::tcp::socket&>> tls_;
};

}  // namespace brokerdrain::stomp
