/*
 * Tests loadTlsContext, checkCertificateDates and TlsChannel against keys and certificates that
 * the openssl command-line tool writes once per suite into a temporary folder, through std::system
 * and a shell. The Client struct drives a real OpenSSL client over memory BIOs, so bytes pass
 * between the two sides only through strings the test moves by hand. take collects what the client
 * wrote, receive or seal produce the server's wire bytes, and give hands those back to the client.
 * Tests check message prefixes, that no OpenSSL errors are left queued, and data in both
 * directions, including split input and multi-record output.
 */
#include "callpulse/tls.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

namespace callpulse {
namespace {

namespace fs = std::filesystem;

// A self-signed certificate and key (and a second key that belongs to neither), made with
// the openssl tool in a folder of the test's own.
class TlsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The process id keeps separate runs of this test binary from sharing a folder.
    dir_ = fs::temp_directory_path() / ("callpulse-tls-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    std::string d = dir_.string();
    // Makes a P-256 key with a self-signed localhost certificate valid from now, plus a second,
    // unrelated key. chmod 600 is needed because loadTlsContext refuses key files that group or
    // others can read.
    std::string cmd = "cd " + d +
                      " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes "
                      "-keyout key.pem -out cert.pem -days 2 -subj /CN=localhost "
                      "-addext subjectAltName=DNS:localhost 2>/dev/null"
                      " && openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 "
                      "-out other.pem 2>/dev/null && chmod 600 key.pem other.pem";
    // std::system returns 0 only when every command joined by && succeeded, so a missing openssl
    // tool stops the suite here.
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    // The same key certified for days long past and for days to come, by `openssl ca`,
    // which takes any start and end date.
    cmd = "cd " + d +
          " && mkdir -p ca && touch ca/index.txt && echo 01 > ca/serial"
          " && printf '[ca]\\ndefault_ca=d\\n[d]\\ndatabase=ca/index.txt\\nnew_certs_dir=ca\\n"
          "serial=ca/serial\\ndefault_md=sha256\\npolicy=p\\nunique_subject=no\\n"
          "[p]\\ncommonName=supplied\\n' > ca.cnf"
          " && openssl req -new -key key.pem -subj /CN=localhost -out req.csr 2>/dev/null"
          " && openssl ca -batch -config ca.cnf -selfsign -keyfile key.pem -in req.csr "
          "-startdate 20200101000000Z -enddate 20200102000000Z -out expired.pem 2>/dev/null"
          " && openssl ca -batch -config ca.cnf -selfsign -keyfile key.pem -in req.csr "
          "-startdate 20900101000000Z -enddate 20900102000000Z -out future.pem 2>/dev/null";
    // The expired and future certificates reuse key.pem, so they load with it and differ from
    // cert.pem only in their dates.
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  static void TearDownTestSuite() { fs::remove_all(dir_); }

  // Every file the tests name lives in the suite's folder.
  static std::string path(const char* name) { return (dir_ / name).string(); }

  static inline fs::path dir_;
};

TEST_F(TlsTest, LoadRefusesKeysOthersCanReadAndFilesThatDoNotFit) {
  // Loading the good pair first shows that the files work, so each failure below comes from the
  // case's own change.
  ASSERT_TRUE(loadTlsContext(path("cert.pem"), path("key.pem")));
  struct Case {
    const char* name;
    std::string cert, key;
    mode_t keyMode;
    std::string error;  // how the message starts
  };
  const Case cases[] = {
      {"readable by others", path("cert.pem"), path("key.pem"), 0604,
       "TLS key file " + path("key.pem") + " is readable by group or others"},
      {"readable by group", path("cert.pem"), path("key.pem"), 0640,
       "TLS key file " + path("key.pem") + " is readable by group or others"},
      {"missing key", path("cert.pem"), path("none.pem"), 0600,
       "cannot read TLS key file " + path("none.pem")},
      {"missing certificate", path("none.pem"), path("key.pem"), 0600,
       "cannot load TLS certificate file " + path("none.pem")},
      {"key is no certificate", path("key.pem"), path("key.pem"), 0600,
       "cannot load TLS certificate file"},
      {"another key", path("cert.pem"), path("other.pem"), 0600,
       "cannot load TLS key file " + path("other.pem") + ": key values mismatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only key.pem's mode varies. The mode check runs before anything is loaded, so the two
    // readable cases fail there even though the files match; the other cases use 0600 or a key
    // file other than key.pem.
    fs::permissions(path("key.pem"), static_cast<fs::perms>(c.keyMode));
    auto ctx = loadTlsContext(c.cert, c.key);
    ASSERT_FALSE(ctx);
    EXPECT_TRUE(ctx.error().message.starts_with(c.error)) << ctx.error().message;
    EXPECT_EQ(ERR_peek_error(), 0u);  // nothing left behind for the next TLS call
  }
  // Restores owner-only access so later tests in the suite can load key.pem.
  fs::permissions(path("key.pem"), fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(TlsTest, CertificateDatesAreChecked) {
  struct Case {
    const char* file;
    std::string error;  // empty: valid now
  };
  // The expected dates are ASN1_TIME_print's text, in which a one-digit day is padded with a
  // space, hence the two spaces after "Jan".
  const Case cases[] = {
      {"cert.pem", ""},
      {"expired.pem",
       "TLS certificate in " + path("expired.pem") + " expired on Jan  2 00:00:00 2020 GMT"},
      {"future.pem", "TLS certificate in " + path("future.pem") +
                         " is not valid before Jan  1 00:00:00 2090 GMT"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    auto ctx = loadTlsContext(path(c.file), path("key.pem"));
    ASSERT_TRUE(ctx) << ctx.error().message;  // loading alone does not look at the dates
    auto dated = checkCertificateDates(*ctx, path(c.file));
    if (c.error.empty()) {
      EXPECT_TRUE(dated) << dated.error().message;
    } else {
      ASSERT_FALSE(dated);
      EXPECT_EQ(dated.error().message, c.error);
    }
  }
}

// An OpenSSL client on memory buffers, talking to a TlsChannel.
struct Client {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL* ssl = nullptr;
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());

  // A non-zero maxVersion pins both ends of the client's range to that version. Security level 0
  // keeps this client from refusing an old version on its own, which leaves any refusal to the
  // server.
  Client(const std::string& caFile, int maxVersion = 0) {
    // The client trusts only what caFile holds, so a file without the server's certificate makes
    // verification fail on the client side.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_load_verify_locations(ctx, caFile.c_str(), nullptr);
    if (maxVersion) {
      SSL_CTX_set_min_proto_version(ctx, maxVersion);
      SSL_CTX_set_max_proto_version(ctx, maxVersion);
      SSL_CTX_set_security_level(ctx, 0);
    }
    ssl = SSL_new(ctx);
    // An empty input buffer then reads as "want more" rather than end of stream, as on the server
    // side.
    BIO_set_mem_eof_return(in, -1);
    SSL_set_bio(ssl, in, out);
    SSL_set_connect_state(ssl);
    // The client sends the name localhost, which the generated certificate carries.
    SSL_set_tlsext_host_name(ssl, "localhost");
  }
  // SSL_set_bio handed both BIOs to ssl, so SSL_free releases them, and only the context is freed
  // besides.
  ~Client() {
    SSL_free(ssl);
    SSL_CTX_free(ctx);
  }
  // Drains every byte the client wants sent; read below likewise returns all application data
  // opened so far, stopping when SSL_read has no more.
  std::string take() {
    std::string s;
    char buf[4096];
    int n;
    while ((n = BIO_read(out, buf, sizeof buf)) > 0) s.append(buf, static_cast<std::size_t>(n));
    return s;
  }
  void give(const std::string& s) { BIO_write(in, s.data(), static_cast<int>(s.size())); }
  std::string read() {
    std::string s;
    char buf[4096];
    int n;
    while ((n = SSL_read(ssl, buf, sizeof buf)) > 0) s.append(buf, static_cast<std::size_t>(n));
    return s;
  }
};

// Runs the handshake to its end; false when either side gives up.
bool handshake(Client& c, TlsChannel& server, std::string& plain) {
  // The limit of ten rounds ends the loop if neither side finishes or fails.
  for (int round = 0; round < 10; ++round) {
    int r = SSL_do_handshake(c.ssl);
    // Read before the server's calls, which clear this thread's error queue.
    int e = r == 1 ? SSL_ERROR_NONE : SSL_get_error(c.ssl, r);
    std::string wire;
    // Each round passes the client's output to the server and the server's reply back, even after
    // a server error, so the client sees any alert. In the round where the client finishes, its
    // last flight still reaches the server, and a server error there still counts as failure.
    auto ok = server.receive(c.take(), plain, wire);
    c.give(wire);
    if (!ok) return false;
    if (r == 1) return true;
    if (e != SSL_ERROR_WANT_READ) return false;
  }
  return false;
}

TEST_F(TlsTest, ChannelCarriesDataBothWays) {
  auto ctx = loadTlsContext(path("cert.pem"), path("key.pem"));
  ASSERT_TRUE(ctx) << ctx.error().message;
  auto server = TlsChannel::accept(*ctx);
  ASSERT_TRUE(server);
  Client client(path("cert.pem"));
  std::string plain;
  ASSERT_TRUE(handshake(client, **server, plain));
  // The negotiated version must be at least TLS 1.2, the server's minimum.
  EXPECT_GE(SSL_version(client.ssl), TLS1_2_VERSION);

  // A client message split at every byte still arrives whole.
  ASSERT_EQ(SSL_write(client.ssl, "hello there", 11), 11);
  std::string wire, records = client.take();
  // Fed one byte at a time, receive succeeds with nothing to add until a record is complete; plain
  // collects the data across calls.
  for (char b : records) ASSERT_TRUE((*server)->receive(std::string_view(&b, 1), plain, wire));
  EXPECT_EQ(plain, "hello there");
  // Whatever the server wrote while reading goes back to the client so the two stay in step before
  // the next exchange.
  client.give(wire);

  // Frames sealed one after another arrive in order, the large one in several records.
  std::string big(40000, 'x');
  wire.clear();
  ASSERT_TRUE((*server)->seal("first", wire));
  ASSERT_TRUE((*server)->seal(big, wire));
  client.give(wire);
  EXPECT_EQ(client.read(), "first" + big);

  // The client's close_notify ends the connection.
  SSL_shutdown(client.ssl);
  wire.clear();
  // Only the failure is checked, not its message.
  EXPECT_FALSE((*server)->receive(client.take(), plain, wire));
}

TEST_F(TlsTest, HandshakeRefusals) {
  auto ctx = loadTlsContext(path("cert.pem"), path("key.pem"));
  ASSERT_TRUE(ctx);
  {
    SCOPED_TRACE("TLS 1.1 client");
    auto server = TlsChannel::accept(*ctx);
    // A client held to TLS 1.1 must fail, since the server accepts 1.2 or later.
    Client old(path("cert.pem"), TLS1_1_VERSION);
    std::string plain;
    EXPECT_FALSE(handshake(old, **server, plain));
  }
  {
    SCOPED_TRACE("client that does not trust the certificate");
    auto server = TlsChannel::accept(*ctx);
    // Verification of the server's certificate then fails on the client, which aborts the
    // handshake and sends an alert that the server receives.
    Client wary(path("other.pem"));  // holds no certificate at all
    std::string plain;
    EXPECT_FALSE(handshake(wary, **server, plain));
  }
  {
    SCOPED_TRACE("not TLS at all");
    auto server = TlsChannel::accept(*ctx);
    std::string plain, wire;
    // Plain HTTP bytes form no TLS record, so the very first receive fails.
    EXPECT_FALSE((*server)->receive("GET / HTTP/1.1\r\nHost: x\r\n\r\n", plain, wire));
  }
}

}  // namespace
}  // namespace callpulse
