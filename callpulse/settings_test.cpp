/*
 * Tests how settings are read and how tokens are checked. parseSettings turns JSON text into a
 * Settings value or an error, and the tests match that error by the start of its message. Client
 * entries store only the hex SHA-256 digest of a token, so tests build them with
 * digestHex(sha256(...)) and then present the plain token to tokenAllows. Unknown keys do not fail
 * parsing; they are collected as readable warnings. wsListenAddress, loadSettings and
 * credentialLine are checked for the values and texts they produce.
 */
#include "callpulse/settings.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace callpulse {
namespace {

// The stored form of the token "s3cret", shared by several tests, so client entries hold the
// digest while the checks use the plain token.
const std::string kDigestOfSecret = digestHex(sha256("s3cret"));

TEST(ParseSettings, ReadsPasswordAndClients) {
  // Each raw string is closed and reopened around a digest so that the computed hex is spliced
  // into the JSON text as a quoted value.
  auto s = parseSettings(R"({"esl_password": "WaveTop", "clients": [
      {"token_sha256": ")" +
                         kDigestOfSecret + R"(", "extensions": ["1001", "1002"]},
      {"token_sha256": ")" +
                         digestHex(sha256("other")) + R"(", "extensions": []}]})");
  ASSERT_TRUE(s) << s.error().message;
  EXPECT_EQ(s->eslPassword, "WaveTop");
  ASSERT_EQ(s->clients.size(), 2u);
  EXPECT_EQ(s->clients[0].extensions, (std::vector<std::string>{"1001", "1002"}));
  EXPECT_EQ(digestHex(s->clients[0].tokenDigest), kDigestOfSecret);
  EXPECT_EQ(s->pingIntervalSeconds, 30);  // the default
  // Zero is accepted for the ping interval, unlike the deadlines and the limit below, which refuse
  // it.
  auto off = parseSettings(R"({"esl_password": "x", "ping_interval_seconds": 0})");
  ASSERT_TRUE(off) << off.error().message;
  EXPECT_EQ(off->pingIntervalSeconds, 0);
  // The defaults of the deadlines and the limit, and each one set.
  EXPECT_EQ(s->handshakeDeadlineSeconds, 10);
  EXPECT_EQ(s->handshakeLimit, 1024);
  EXPECT_EQ(s->eslFrameDeadlineSeconds, 30);
  auto set = parseSettings(R"({"esl_password": "x", "handshake_deadline_seconds": 2,
      "handshake_limit": 50, "esl_frame_deadline_seconds": 5})");
  ASSERT_TRUE(set) << set.error().message;
  EXPECT_EQ(set->handshakeDeadlineSeconds, 2);
  EXPECT_EQ(set->handshakeLimit, 50);
  EXPECT_EQ(set->eslFrameDeadlineSeconds, 5);
  EXPECT_EQ(s->metricsListen, "");  // no metrics listener unless asked for
  auto metrics = parseSettings(R"({"esl_password": "x", "metrics_listen": "[::1]:9464"})");
  ASSERT_TRUE(metrics) << metrics.error().message;
  EXPECT_EQ(metrics->metricsListen, "[::1]:9464");

  // A match needs the exact token, since "S3cret" fails on case, and an extension listed under
  // that token's own client. "other" is a known token but its list is empty, so it allows nothing,
  // and the empty token matches no entry.
  EXPECT_TRUE(tokenAllows(*s, "s3cret", "1001"));
  EXPECT_TRUE(tokenAllows(*s, "s3cret", "1002"));
  EXPECT_FALSE(tokenAllows(*s, "s3cret", "1003"));
  EXPECT_FALSE(tokenAllows(*s, "S3cret", "1001"));
  EXPECT_FALSE(tokenAllows(*s, "other", "1001"));
  EXPECT_FALSE(tokenAllows(*s, "", "1001"));
}

// Each case pairs an input with the start of the expected message. Only prefixes are compared, so
// several cases stay valid if the tail of a message, such as the allowed range, changes.
TEST(ParseSettings, Refusals) {
  struct Case {
    std::string json;
    std::string error;
  };
  // In the password case the JSON escape \n decodes to a real line break, which is refused. In the
  // last TLS pair case an empty key file name counts as absent, so a certificate with an empty key
  // is still half a pair.
  const Case cases[] = {
      {"", "invalid JSON"},
      {"[]", "the top level is not an object"},
      {R"({"clients": []})", "esl_password is missing"},
      {R"({"esl_password": 5})", "esl_password is not a text"},
      {R"({"esl_password": "a\nevent plain ALL"})", "esl_password is empty or holds a line break"},
      {R"({"esl_password": "x", "ping_interval_seconds": -1})", "ping_interval_seconds is not"},
      {R"({"esl_password": "x", "ping_interval_seconds": 1.5})", "ping_interval_seconds is not"},
      // Zero would close every connection at once, or wait for ever.
      {R"({"esl_password": "x", "handshake_deadline_seconds": 0})",
       "handshake_deadline_seconds is not a whole number from 1 to 3600"},
      {R"({"esl_password": "x", "handshake_limit": 0})", "handshake_limit is not"},
      {R"({"esl_password": "x", "esl_frame_deadline_seconds": "30"})",
       "esl_frame_deadline_seconds is not"},
      {R"({"esl_password": "x", "metrics_listen": 9464})", "metrics_listen is not a text"},
      // A host name would be looked up at every start: an address only.
      {R"({"esl_password": "x", "metrics_listen": "localhost:9464"})",
       "metrics_listen: listen address \"localhost:9464\""},
      {R"({"esl_password": "x", "metrics_listen": "127.0.0.1"})",
       "metrics_listen: listen address \"127.0.0.1\""},
      {R"({"esl_password": "x", "clients": [{"extensions": ["1"]}]})",
       "clients[0]: token_sha256 is missing"},
      {R"({"esl_password": "x", "clients": [{"token_sha256": "abc"}]})",
       "clients[0]: token_sha256 is not 64 hex digits"},
      {R"({"esl_password": "x", "clients": [{"token": "s3cret"}]})",
       "clients[0]: token_sha256 is missing"},
      {R"({"esl_password": "x", "clients": [{"token_sha256": ")" + kDigestOfSecret +
           R"(", "extensions": [1001]}]})",
       "clients[0]: extensions holds something other than a non-empty text"},
      {R"({"esl_password": "x", "listen_address": "localhost:9090"})",
       R"(listen_address "localhost:9090": expected :PORT or IP:PORT)"},
      {R"({"esl_password": "x", "listen_address": "127.0.0.1"})", "listen_address"},
      {R"({"esl_password": "x", "listen_address": ":0"})", "listen_address"},
      {R"({"esl_password": "x", "tls_certificate_file": "/c.pem"})",
       "tls_certificate_file and tls_key_file go together: give both or neither"},
      {R"({"esl_password": "x", "tls_key_file": "/k.pem"})",
       "tls_certificate_file and tls_key_file go together"},
      {R"({"esl_password": "x", "tls_key_file": "", "tls_certificate_file": "/c.pem"})",
       "tls_certificate_file and tls_key_file go together"},
      {R"({"esl_password": "x", "tls_key_file": 1})", "tls_key_file is not a text"},
  };
  // SCOPED_TRACE labels any failure with the case's JSON, since every case reports from the same
  // assertion line.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto s = parseSettings(c.json);
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().message.starts_with(c.error)) << s.error().message;
  }
}

// With no listen_address the default ":9090" is used. Empty certificate and key names given
// together count as no TLS, so a sample file with both left blank still loads.
TEST(ParseSettings, ListenAddressAndTlsFiles) {
  auto plain = parseSettings(R"({"esl_password": "x"})");
  ASSERT_TRUE(plain) << plain.error().message;
  EXPECT_EQ(plain->listenAddress, ":9090");
  EXPECT_TRUE(plain->tlsCertificateFile.empty());
  auto sample =
      parseSettings(R"({"esl_password": "x", "tls_certificate_file": "", "tls_key_file": ""})");
  ASSERT_TRUE(sample) << sample.error().message;
  EXPECT_TRUE(sample->tlsCertificateFile.empty());
  auto tls = parseSettings(R"({"esl_password": "x", "listen_address": "[::1]:9443",
      "tls_certificate_file": "/c.pem", "tls_key_file": "/k.pem"})");
  ASSERT_TRUE(tls) << tls.error().message;
  EXPECT_EQ(tls->listenAddress, "[::1]:9443");
  EXPECT_EQ(tls->tlsCertificateFile, "/c.pem");
  EXPECT_EQ(tls->tlsKeyFile, "/k.pem");

  struct Case {
    const char* text;
    const char* ip;
    unsigned short port;
    const char* shown;
  };
  // Each case holds the text, the IP and port that wsListenAddress yields, and the text
  // listenAddressText prints back. ":9090" gives an empty IP, and "[::1]:9090" loses its brackets
  // in ip but regains them when shown.
  const Case cases[] = {{":9090", "", 9090, ":9090"},
                        {"127.0.0.1:9443", "127.0.0.1", 9443, "127.0.0.1:9443"},
                        {"[::1]:9090", "::1", 9090, "[::1]:9090"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Settings settings;
    settings.listenAddress = c.text;
    auto a = wsListenAddress(settings);
    ASSERT_TRUE(a) << a.error().message;
    EXPECT_EQ(a->ip, c.ip);
    EXPECT_EQ(a->port, c.port);
    EXPECT_EQ(common::listenAddressText(*a), c.shown);
  }
}

// A misspelt key is ignored, so its setting keeps the default: the ping interval stays 30. Its
// warning names the closest known key when one is near; "colour" resembles none and gets no
// suggestion. Keys inside a client are reported with the client's index, and the misspelt
// "extension" leaves that client's extensions empty.
TEST(ParseSettings, UnknownKeysAreIgnoredAndNamedWithTheNearestKnownOne) {
  auto s = parseSettings(R"({"esl_password": "x", "ping_intervall_seconds": 5, "colour": 1,
      "clients": [{"token_sha256": ")" +
                         kDigestOfSecret + R"(", "extension": ["1"]}]})");
  ASSERT_TRUE(s) << s.error().message;
  EXPECT_EQ(s->pingIntervalSeconds, 30);
  EXPECT_TRUE(s->clients.at(0).extensions.empty());
  EXPECT_EQ(s->unknownKeys,
            (std::vector<std::string>{
                R"(unknown key "ping_intervall_seconds": did you mean "ping_interval_seconds"?)",
                R"(unknown key "colour")",
                R"(unknown key "extension" in clients[0]: did you mean "extensions"?)"}));
}

// The message carries the path exactly as given, here one that cannot exist.
TEST(LoadSettings, MissingFileNamesThePath) {
  auto s = loadSettings("/nonexistent/settings.json");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message, "failed to read settings file /nonexistent/settings.json");
}

// credentialLine turns a plain token into a client entry that holds the token's digest and an
// empty extension list, never the token itself.
TEST(CredentialLine, HoldsOnlyTheDigest) {
  EXPECT_EQ(credentialLine("s3cret"),
            "{\"token_sha256\": \"" + kDigestOfSecret + "\", \"extensions\": []}");
  // Known SHA-256 of "abc".
  EXPECT_EQ(digestHex(sha256("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // Upper-case hex is accepted; a 64-character text with one non-hex character is refused.
  EXPECT_TRUE(parseDigestHex("BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD"));
  EXPECT_FALSE(parseDigestHex(std::string(63, 'a') + "g"));
}

}  // namespace
}  // namespace callpulse
