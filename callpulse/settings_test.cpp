#include "callpulse/settings.h"

#include <gtest/gtest.h>

namespace callpulse {
namespace {

const std::string kDigestOfSecret = digestHex(sha256("s3cret"));

TEST(ParseSettings, ReadsPasswordAndClients) {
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
  auto off = parseSettings(R"({"esl_password": "x", "ping_interval_seconds": 0})");
  ASSERT_TRUE(off) << off.error().message;
  EXPECT_EQ(off->pingIntervalSeconds, 0);

  EXPECT_TRUE(tokenAllows(*s, "s3cret", "1001"));
  EXPECT_TRUE(tokenAllows(*s, "s3cret", "1002"));
  EXPECT_FALSE(tokenAllows(*s, "s3cret", "1003"));
  EXPECT_FALSE(tokenAllows(*s, "S3cret", "1001"));
  EXPECT_FALSE(tokenAllows(*s, "other", "1001"));
  EXPECT_FALSE(tokenAllows(*s, "", "1001"));
}

TEST(ParseSettings, Refusals) {
  struct Case {
    std::string json;
    std::string error;
  };
  const Case cases[] = {
      {"", "invalid JSON"},
      {"[]", "the top level is not an object"},
      {R"({"clients": []})", "esl_password is missing"},
      {R"({"esl_password": 5})", "esl_password is not a text"},
      {R"({"esl_password": "a\nevent plain ALL"})", "esl_password is empty or holds a line break"},
      {R"({"esl_password": "x", "ping_interval_seconds": -1})", "ping_interval_seconds is not"},
      {R"({"esl_password": "x", "ping_interval_seconds": 1.5})", "ping_interval_seconds is not"},
      {R"({"esl_password": "x", "esl_pasword": "y"})", "unknown key \"esl_pasword\""},
      {R"({"esl_password": "x", "clients": [{"extensions": ["1"]}]})",
       "clients[0]: token_sha256 is missing"},
      {R"({"esl_password": "x", "clients": [{"token_sha256": "abc"}]})",
       "clients[0]: token_sha256 is not 64 hex digits"},
      {R"({"esl_password": "x", "clients": [{"token": "s3cret"}]})",
       "clients[0]: unknown key \"token\""},
      {R"({"esl_password": "x", "clients": [{"token_sha256": ")" + kDigestOfSecret +
           R"(", "extensions": [1001]}]})",
       "clients[0]: extensions holds something other than a non-empty text"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto s = parseSettings(c.json);
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().message.starts_with(c.error)) << s.error().message;
  }
}

TEST(LoadSettings, MissingFileNamesThePath) {
  auto s = loadSettings("/nonexistent/settings.json");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message, "failed to read settings file /nonexistent/settings.json");
}

TEST(CredentialLine, HoldsOnlyTheDigest) {
  EXPECT_EQ(credentialLine("s3cret"),
            "{\"token_sha256\": \"" + kDigestOfSecret + "\", \"extensions\": []}");
  // Known SHA-256 of "abc".
  EXPECT_EQ(digestHex(sha256("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_TRUE(parseDigestHex("BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD"));
  EXPECT_FALSE(parseDigestHex(std::string(63, 'a') + "g"));
}

}  // namespace
}  // namespace callpulse
