// TLS for the WebSocket endpoint: the server's certificate and key in an OpenSSL context,
// and one connection's TLS state driven through memory buffers. The endpoint keeps writing
// to its sockets itself (each connection's one writer, see ws_send_queue.h); TLS only turns
// plaintext into records and back.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"

namespace boost::asio::ssl {
class context;
}

namespace callpulse {

using TlsContext = std::shared_ptr<boost::asio::ssl::context>;

// Loads the certificate chain (PEM) and its private key (PEM) into a server context that
// speaks TLS 1.2 or later, 1.2 with ECDHE and AEAD suites only. The key file is refused when group
// or others may read it.
std::expected<TlsContext, common::Error> loadTlsContext(const std::string& certificateFile,
                                                        const std::string& keyFile);

// Fails, naming the date, when the context's certificate is not valid now: expired or not
// yet valid (a renewal that is issued for later, or a clock that is wrong).
std::expected<void, common::Error> checkCertificateDates(const TlsContext& context,
                                                         const std::string& certificateFile);

// The server side of one TLS connection. Not thread-safe: its owner serialises every call.
class TlsChannel {
 public:
  // A connection that waits for the client's hello. It keeps `context` alive.
  static std::expected<std::unique_ptr<TlsChannel>, common::Error> accept(TlsContext context);
  ~TlsChannel();

  // Takes bytes from the network: appends the application data they complete to `plain`
  // and the bytes to send back (handshake messages, alerts, key updates) to `wire`. An
  // error (a failed handshake, a bad record, the client's close_notify) ends the
  // connection; what `wire` holds then is best still sent.
  std::expected<void, common::Error> receive(std::string_view bytes, std::string& plain,
                                             std::string& wire);
  // Appends `plain` as application data records to `wire`.
  std::expected<void, common::Error> seal(std::string_view plain, std::string& wire);

  TlsChannel(const TlsChannel&) = delete;
  TlsChannel& operator=(const TlsChannel&) = delete;

  struct Impl;

 private:
  explicit TlsChannel(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace callpulse
