// The STOMP client over TLS against a broker played by the test, with a certificate made
// here: the whole exchange passes through the TLS stream, and a certificate that the CA
// file does not vouch for ends open() with the verification's reason.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <thread>

#include "brokerdrain/stomp/client.h"

namespace brokerdrain::stomp {
namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using asio::ip::tcp;

// The certificate and key as PEM text: the broker loads both from memory, and the client's CA file
// is written from the certificate alone.
struct Pem {
  std::string cert;
  std::string key;
};

// Runs one PEM writer into a memory BIO and copies out what it wrote. The BIO's buffer has no
// terminating NUL, so the string is built from the pointer and the length BIO_get_mem_data
// returns. A failing writer marks the test failed but returns whatever was written.
std::string pemOf(const std::function<int(BIO*)>& write) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
  EXPECT_EQ(write(bio.get()), 1);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

// A self-signed certificate for 127.0.0.1, valid for an hour.
Pem selfSigned(const char* commonName) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), &EVP_PKEY_free);
  std::unique_ptr<X509, decltype(&X509_free)> x(X509_new(), &X509_free);
  // Version value 2 is X.509 v3, which the subjectAltName extension needs.
  X509_set_version(x.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x.get()), 1);
  // Backdated by a minute so the certificate is already valid if the clocks of the signing and the
  // checking differ slightly.
  X509_gmtime_adj(X509_getm_notBefore(x.get()), -60);
  X509_gmtime_adj(X509_getm_notAfter(x.get()), 3600);
  X509_set_pubkey(x.get(), key.get());
  X509_NAME* name = X509_get_subject_name(x.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0);
  // Issuer equals subject and the certificate is signed with its own key below, so it is its own
  // CA: putting it in the CA file makes it trusted.
  X509_set_issuer_name(x.get(), name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, x.get(), x.get(), nullptr, nullptr, 0);
  X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, "IP:127.0.0.1");
  X509_add_ext(x.get(), san, -1);
  X509_EXTENSION_free(san);
  EXPECT_GT(X509_sign(x.get(), key.get(), EVP_sha256()), 0);
  return {pemOf([&](BIO* b) { return PEM_write_bio_X509(b, x.get()); }), pemOf([&](BIO* b) {
            return PEM_write_bio_PrivateKey(b, key.get(), nullptr, nullptr, 0, nullptr, nullptr);
          })};
}

// The returned path is what TlsOptions::caFile receives.
std::string writeTemp(const std::string& name, const std::string& text) {
  auto path = std::filesystem::path(testing::TempDir()) / name;
  std::ofstream(path, std::ios::binary) << text;
  return path.string();
}

// A TLS broker played by the test: accepts one connection, then reads and writes frames.
class TlsBroker {
 public:
  // Port 0 lets the system pick a free port, which address() then reports.
  explicit TlsBroker(const Pem& pem)
      : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    context_.use_certificate_chain(asio::buffer(pem.cert));
    context_.use_private_key(asio::buffer(pem.key), ssl::context::pem);
    stream_.emplace(io_, context_);  // takes the certificate as it is now
  }
  std::string address() const {
    return "127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port());
  }
  // False when the client gave up on the handshake.
  bool accept() {
    // Blocking calls on the script's thread: the broker's io_context is never run.
    acceptor_.accept(stream_->next_layer());
    boost::system::error_code ec;
    stream_->handshake(ssl::stream_base::server, ec);
    return !ec;
  }
  Frame readFrame() {
    for (;;) {
      // Whatever the decoder consumed is dropped even when it yields no frame, so those bytes are
      // not decoded twice; 1 << 24 caps a frame at 16 MiB.
      auto d = decodeFrame(buf_, Version::V1_2, 1 << 24);
      if (!d) throw std::runtime_error(d.error().message);
      buf_.erase(0, d->consumed);
      if (d->frame) return *d->frame;
      char chunk[4096];
      // No whole frame yet: one more TLS read is appended and decoding retried.
      buf_.append(chunk, stream_->read_some(asio::buffer(chunk)));
    }
  }
  void send(const Frame& f) { asio::write(*stream_, asio::buffer(encodeFrame(f, Version::V1_2))); }

 private:
  asio::io_context io_;
  tcp::acceptor acceptor_;
  ssl::context context_{ssl::context::tls_server};
  std::optional<ssl::stream<tcp::socket>> stream_;
  std::string buf_;
};

// 3 s time-outs make a stuck connect or receipt fail the test rather than hang it.
ConnectOptions tlsOptions(const std::string& caFile) {
  ConnectOptions o;
  o.tls = true;
  o.tlsOptions.caFile = caFile;
  o.connectTimeout = 3000ms;
  o.receiptTimeout = 3000ms;
  return o;
}

// Runs the coroutine to completion on its own io_context; an exception it ends with is rethrown
// out of io.run(), so the test sees it.
template <class Body>
void runCoroutine(Body body) {
  asio::io_context io;
  asio::co_spawn(io, body(), [](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
  });
  io.run();
}

TEST(StompOverTls, EveryFrameTravelsThroughTheVerifiedStream) {
  const Pem pem = selfSigned("test broker");
  TlsBroker broker(pem);
  // Larger than a TLS record (16 KiB), so a frame arrives in several.
  const std::string body(200'000, 'x');
  // The broker script runs on its own thread while the client coroutine runs on this one; each
  // step waits for the other side's frame.
  std::thread script([&] {
    ASSERT_TRUE(broker.accept());
    Frame c = broker.readFrame();
    EXPECT_EQ(c.command, "CONNECT");
    // The host header carries the address given to open() without its port.
    EXPECT_EQ(*c.header("host"), "127.0.0.1");
    broker.send(Frame{"CONNECTED", {{"version", "1.2"}, {"heart-beat", "0,0"}}, ""});
    Frame s = broker.readFrame();
    EXPECT_EQ(s.command, "SUBSCRIBE");
    // The MESSAGE names the id the client chose in its SUBSCRIBE, so the client can route it to
    // the subscription.
    broker.send(Frame{"MESSAGE", {{"subscription", *s.header("id")}}, body});
    Frame d = broker.readFrame();
    EXPECT_EQ(d.command, "DISCONNECT");
    broker.send(Frame{"RECEIPT", {{"receipt-id", *d.header("receipt")}}, ""});
  });
  const std::string caFile = writeTemp("tls-test-ca.pem", pem.cert);
  runCoroutine([&]() -> asio::awaitable<void> {
    auto conn = co_await Connection::open(broker.address(), tlsOptions(caFile));
    if (!conn) {
      ADD_FAILURE() << conn.error().message;
      co_return;
    }
    auto sub = co_await (*conn)->subscribe("/queue/q", "auto");
    EXPECT_TRUE(sub.has_value());
    if (!sub) co_return;
    auto item = co_await (*sub)->next();
    EXPECT_TRUE(item && *item && (*item)->body == body);
    EXPECT_TRUE((co_await (*conn)->disconnect()).has_value());
  });
  script.join();
}

// The broker's self-signed certificate is not in the CA file, which holds an unrelated self-signed
// one, so verification finds no trusted issuer. The expected error is the handshake's message with
// the verification reason that Transport::startTls appends.
TEST(StompOverTls, CertificateOutsideTheCaFileIsRefusedWithTheReason) {
  TlsBroker broker(selfSigned("test broker"));
  // The client stops the handshake once verification fails, so the broker's side of it fails and
  // accept() returns false.
  std::thread script([&] { EXPECT_FALSE(broker.accept()); });
  const std::string otherCa = writeTemp("tls-other-ca.pem", selfSigned("another CA").cert);
  std::string error;
  runCoroutine([&]() -> asio::awaitable<void> {
    auto conn = co_await Connection::open(broker.address(), tlsOptions(otherCa));
    error = conn ? "connected" : conn.error().message;
  });
  script.join();
  EXPECT_EQ(error, "tls handshake with " + broker.address() +
                       ": certificate verify failed (SSL routines): self-signed certificate");
}

}  // namespace
}  // namespace brokerdrain::stomp
