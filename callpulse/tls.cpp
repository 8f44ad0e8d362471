#include "callpulse/tls.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/stat.h>

#include <boost/asio/ssl/context.hpp>
#include <cerrno>
#include <cstring>
#include <exception>

namespace callpulse {
namespace {

namespace ssl = boost::asio::ssl;
using boost::system::error_code;

common::Error err(std::string message) {
  return common::Error{std::move(message)};
}

// The reasons OpenSSL queued, oldest first, and an empty queue after.
std::string sslReasons() {
  std::string out;
  while (unsigned long e = ERR_get_error()) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    // "error:0A000086:SSL routines::certificate verify failed": the reason is the last part.
    std::string_view text(buf);
    if (auto at = text.rfind(':'); at != std::string_view::npos) text.remove_prefix(at + 1);
    if (!out.empty()) out += "; ";
    out += text;
  }
  return out.empty() ? "unknown TLS error" : out;
}

// Drains what OpenSSL wrote for the peer.
void takeOutput(BIO* out, std::string& wire) {
  char* data = nullptr;
  long n = BIO_get_mem_data(out, &data);
  if (n > 0) wire.append(data, static_cast<std::size_t>(n));
  (void)BIO_reset(out);
}

}  // namespace

std::expected<TlsContext, common::Error> loadTlsContext(const std::string& certificateFile,
                                                        const std::string& keyFile) {
  // The key is the server's identity: anyone else who can read it can pose as us.
  struct stat st {};
  if (::stat(keyFile.c_str(), &st) != 0)
    return std::unexpected(
        err("cannot read TLS key file " + keyFile + ": " + std::strerror(errno)));
  if ((st.st_mode & (S_IRGRP | S_IROTH)) != 0)
    return std::unexpected(
        err("TLS key file " + keyFile + " is readable by group or others (chmod go-rwx it)"));

  TlsContext ctx;
  try {
    ctx = std::make_shared<ssl::context>(ssl::context::tls_server);
  } catch (const std::exception& e) {
    return std::unexpected(err(std::string("cannot create a TLS context: ") + e.what()));
  }
  SSL_CTX* native = ctx->native_handle();
  SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
  // TLS 1.2: only ephemeral ECDH key exchange, so that a key stolen later opens no
  // recorded session, and only AEAD ciphers. Without this list an RSA certificate also
  // offers static-RSA exchange and CBC suites. TLS 1.3 keeps OpenSSL's suites, which are
  // all both.
  if (SSL_CTX_set_cipher_list(native,
                              "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
                              "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
                              "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305") != 1)
    return std::unexpected(err("cannot set the TLS 1.2 cipher suites: " + sslReasons()));
  // Renegotiation and compression bring attacks and nothing we need.
  SSL_CTX_set_options(
      native, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION | SSL_OP_CIPHER_SERVER_PREFERENCE);
  error_code ec;
  ctx->use_certificate_chain_file(certificateFile, ec);
  if (ec) {
    ERR_clear_error();
    return std::unexpected(
        err("cannot load TLS certificate file " + certificateFile + ": " + ec.message()));
  }
  ctx->use_private_key_file(keyFile, ssl::context::pem, ec);
  if (ec) {
    ERR_clear_error();
    return std::unexpected(err("cannot load TLS key file " + keyFile + ": " + ec.message()));
  }
  if (SSL_CTX_check_private_key(native) != 1) {
    ERR_clear_error();
    return std::unexpected(err("TLS key file " + keyFile +
                               " does not belong to the certificate in " + certificateFile));
  }
  return ctx;
}

std::expected<void, common::Error> checkCertificateDates(const TlsContext& context,
                                                         const std::string& certificateFile) {
  X509* cert = SSL_CTX_get0_certificate(context->native_handle());
  if (!cert) return std::unexpected(err("no TLS certificate in " + certificateFile));
  auto shown = [](const ASN1_TIME* t) {
    std::string out;
    if (BIO* b = BIO_new(BIO_s_mem())) {
      if (ASN1_TIME_print(b, t) == 1) takeOutput(b, out);
      BIO_free(b);
    }
    return out;
  };
  const ASN1_TIME* notBefore = X509_get0_notBefore(cert);
  const ASN1_TIME* notAfter = X509_get0_notAfter(cert);
  // X509_cmp_current_time: -1 when the time is before now, 1 when after, 0 on a bad time.
  if (X509_cmp_current_time(notBefore) >= 0)
    return std::unexpected(
        err("TLS certificate in " + certificateFile + " is not valid before " + shown(notBefore)));
  if (X509_cmp_current_time(notAfter) <= 0)
    return std::unexpected(
        err("TLS certificate in " + certificateFile + " expired on " + shown(notAfter)));
  return {};
}

struct TlsChannel::Impl {
  TlsContext context;
  SSL* ssl = nullptr;
  BIO* in = nullptr;   // bytes from the client, read by OpenSSL
  BIO* out = nullptr;  // bytes for the client, written by OpenSSL

  ~Impl() {
    if (ssl) SSL_free(ssl);  // frees both BIOs
  }
};

TlsChannel::TlsChannel(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TlsChannel::~TlsChannel() = default;

std::expected<std::unique_ptr<TlsChannel>, common::Error> TlsChannel::accept(TlsContext context) {
  auto impl = std::make_unique<Impl>();
  impl->context = std::move(context);
  ERR_clear_error();
  impl->ssl = SSL_new(impl->context->native_handle());
  if (!impl->ssl) return std::unexpected(err("cannot start TLS: " + sslReasons()));
  impl->in = BIO_new(BIO_s_mem());
  impl->out = BIO_new(BIO_s_mem());
  if (!impl->in || !impl->out) {
    BIO_free(impl->in);
    BIO_free(impl->out);
    return std::unexpected(err("cannot start TLS: out of memory"));
  }
  // A drained input buffer means "wait for more", not end of file.
  BIO_set_mem_eof_return(impl->in, -1);
  SSL_set_bio(impl->ssl, impl->in, impl->out);
  SSL_set_accept_state(impl->ssl);
  return std::unique_ptr<TlsChannel>(new TlsChannel(std::move(impl)));
}

std::expected<void, common::Error> TlsChannel::receive(std::string_view bytes, std::string& plain,
                                                       std::string& wire) {
  Impl& t = *impl_;
  ERR_clear_error();
  if (!bytes.empty() && BIO_write(t.in, bytes.data(), static_cast<int>(bytes.size())) !=
                            static_cast<int>(bytes.size()))
    return std::unexpected(err("TLS: out of memory"));
  char buf[16384];
  for (;;) {
    int n = SSL_read(t.ssl, buf, sizeof buf);
    if (n > 0) {
      plain.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    int e = SSL_get_error(t.ssl, n);
    takeOutput(t.out, wire);
    if (e == SSL_ERROR_WANT_READ) return {};
    if (e == SSL_ERROR_ZERO_RETURN) return std::unexpected(err("TLS: closed by the client"));
    return std::unexpected(err("TLS: " + sslReasons()));
  }
}

std::expected<void, common::Error> TlsChannel::seal(std::string_view plain, std::string& wire) {
  Impl& t = *impl_;
  if (plain.empty()) return {};
  ERR_clear_error();
  // Memory output never blocks, so the write takes everything at once.
  int n = SSL_write(t.ssl, plain.data(), static_cast<int>(plain.size()));
  takeOutput(t.out, wire);
  if (n != static_cast<int>(plain.size())) return std::unexpected(err("TLS: " + sslReasons()));
  return {};
}

}  // namespace callpulse
