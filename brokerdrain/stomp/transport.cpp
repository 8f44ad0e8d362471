#include "brokerdrain/stomp/transport.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/use_awaitable.hpp>

#ifdef _WIN32
#include <wincrypt.h>
#include <windows.h>
#endif

namespace brokerdrain::stomp {

namespace ssl = asio::ssl;

namespace {

// OpenSSL's reason for the first error in this thread's queue (the cause; later entries
// only say which call gave up), or `fallback`.
std::string opensslReason(const std::string& fallback) {
  unsigned long code = ERR_peek_error();
  ERR_clear_error();
  if (code == 0) return fallback;
  char text[256];
  ERR_error_string_n(code, text, sizeof text);
  const char* reason = ERR_reason_error_string(code);
  return reason ? reason : text;
}

#ifdef _WIN32
// Windows keeps its trusted roots in the system store, not in files OpenSSL knows of.
std::expected<void, Error> addWindowsRoots(ssl::context& context) {
  HCERTSTORE store = CertOpenSystemStoreW(0, L"ROOT");
  if (!store)
    return std::unexpected(Error("cannot open the Windows ROOT certificate store (error " +
                                 std::to_string(GetLastError()) + ")"));
  X509_STORE* trusted = SSL_CTX_get_cert_store(context.native_handle());
  int added = 0;
  for (PCCERT_CONTEXT cert = CertEnumCertificatesInStore(store, nullptr); cert;
       cert = CertEnumCertificatesInStore(store, cert)) {
    const unsigned char* der = cert->pbCertEncoded;
    X509* x = d2i_X509(nullptr, &der, static_cast<long>(cert->cbCertEncoded));
    if (!x) continue;  // a form OpenSSL cannot read cannot vouch for a broker either
    if (X509_STORE_add_cert(trusted, x) == 1) ++added;
    X509_free(x);
  }
  CertCloseStore(store, 0);
  ERR_clear_error();  // duplicates and unreadable entries leave errors behind
  if (added == 0)
    return std::unexpected(Error("the Windows ROOT certificate store holds no usable certificate"));
  return {};
}
#endif

}  // namespace

std::expected<std::unique_ptr<ssl::context>, Error> makeTlsContext(const TlsOptions& options) {
  try {
    auto context = std::make_unique<ssl::context>(ssl::context::tls_client);
    SSL_CTX* native = context->native_handle();
    if (SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION) != 1)
      return std::unexpected(Error("cannot require TLS 1.2: " + opensslReason("unknown error")));
    context->set_verify_mode(ssl::verify_peer);
    boost::system::error_code ec;
    if (!options.caFile.empty()) {
      context->load_verify_file(options.caFile, ec);
      if (ec)
        return std::unexpected(
            Error("cannot read CA file " + options.caFile + ": " + opensslReason(ec.message())));
    } else {
#ifdef _WIN32
      if (auto roots = addWindowsRoots(*context); !roots) return std::unexpected(roots.error());
#else
      context->set_default_verify_paths(ec);
      if (ec)
        return std::unexpected(
            Error("cannot load the system's trusted certificates: " + opensslReason(ec.message())));
#endif
    }
    return context;
  } catch (const boost::system::system_error& e) {
    return std::unexpected(Error(std::string("cannot set up TLS: ") + e.what()));
  }
}

asio::awaitable<std::expected<void, Error>> Transport::startTls(const std::string& host,
                                                                const TlsOptions& options) {
  auto context = makeTlsContext(options);
  if (!context) co_return std::unexpected(context.error());
  context_ = std::move(*context);
  tls_.emplace(socket_, *context_);
  SSL* native = tls_->native_handle();

  // An IP address is checked against the certificate's IP entries and is never sent as SNI;
  // a name is checked against its DNS entries and sent, for brokers with several names.
  boost::system::error_code notIp;
  asio::ip::make_address(host, notIp);
  if (!notIp) {
    if (X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(native), host.c_str()) != 1)
      co_return std::unexpected(Error("cannot check the certificate for " + host));
  } else {
    if (SSL_set1_host(native, host.c_str()) != 1 ||
        SSL_set_tlsext_host_name(native, host.c_str()) != 1)
      co_return std::unexpected(Error("cannot check the certificate for " + host));
  }

  auto [ec] =
      co_await tls_->async_handshake(ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
  if (!ec) co_return std::expected<void, Error>{};
  // The verification's own reason ("unable to get local issuer certificate", "hostname
  // mismatch") says more than the handshake's "certificate verify failed".
  std::string why = ec.message();
  if (long verdict = SSL_get_verify_result(native); verdict != X509_V_OK)
    why += ": " + std::string(X509_verify_cert_error_string(verdict));
  co_return std::unexpected(Error(why));
}

void Transport::close() {
  boost::system::error_code ignored;
  socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  socket_.close(ignored);
}

}  // namespace brokerdrain::stomp
