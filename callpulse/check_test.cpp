/*
 * Runs checkSettings over a table of settings files, each written in turn to one temp path, and
 * compares the reported problems in order. It then checks the exit status, and that the printed
 * report never shows the token digest, the password or the sample password while always naming the
 * event socket and the default WebSocket endpoint.
 */
#include "callpulse/check.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "callpulse/settings.h"
#include "callpulse/token_digest.h"

namespace callpulse {
namespace {

// The digest of a known token; its hex form must never appear in the printed report.
const std::string kDigestOfSecret = digestHex(sha256("s3cret"));

TEST(CheckSettings, ListsEveryProblemAndHidesSecrets) {
  // Of this process alone: the sanitizer build's tests may run at the same time.
  const std::filesystem::path path = std::filesystem::path(::testing::TempDir()) /
                                     ("callpulse-check-" + std::to_string(::getpid()) + ".json");
  // 64 zeros in token_sha256 parse to the all-zero TokenDigest, the shipped placeholder.
  const std::string zeros(64, '0');
  const std::string zeroDigest0 =
      "clients[0].token_sha256 is the all-zero sample digest, on which the unit skips its "
      "start: make a token with callpulse -new-token and put its digest here";
  const std::string samplePassword =
      "esl_password is the sample's placeholder: set the softswitch's own event-socket password "
      "(and if the softswitch still has this one too, change it there)";
  const std::string zerosInFile =
      "the file holds 64 zeros in a row, which the unit takes for the placeholder digest: it "
      "skips its start until they are gone";
  struct Case {
    const char* name;
    std::string json;  // empty: no file at all
    std::vector<std::string> problems;
  };
  // Problems come in checkSettings' order: the parse error, then the 64-zeros finding, then
  // unknown keys, even when an unknown key appears earlier in the file. A refused file has no
  // clients to look at, so only the whole-file search for zeros flags its placeholder. The
  // password comparison is case-sensitive, so "wavetop" passes. An empty json writes no file.
  const Case cases[] = {
      {"sound",
       R"({"esl_password": "pw", "clients": [{"token_sha256": ")" + kDigestOfSecret +
           R"(", "extensions": ["1001"]}]})",
       {}},
      {"the sample's placeholder digest",
       R"({"esl_password": "pw", "clients": [{"token_sha256": ")" + zeros +
           R"(", "extensions": ["1001"]}]})",
       {zeroDigest0}},
      {"the placeholder beside a real client",
       R"({"esl_password": "pw", "clients": [{"token_sha256": ")" + kDigestOfSecret +
           R"(", "extensions": ["1001"]}, {"token_sha256": ")" + zeros +
           R"(", "extensions": ["1002"]}]})",
       {"clients[1].token_sha256 is the all-zero sample digest, on which the unit skips its "
        "start: make a token with callpulse -new-token and put its digest here"}},
      {"the sample's password",
       R"({"esl_password": "WaveTop", "clients": [{"token_sha256": ")" + kDigestOfSecret +
           R"(", "extensions": ["1001"]}]})",
       {samplePassword}},
      {"the sample as shipped, both placeholders",
       R"({"esl_password": "WaveTop", "clients": [{"token_sha256": ")" + zeros +
           R"(", "extensions": ["1001"]}]})",
       {samplePassword, zeroDigest0}},
      {"a password only like the sample's",
       R"({"esl_password": "wavetop", "clients": [{"token_sha256": ")" + kDigestOfSecret +
           R"(", "extensions": ["1001"]}]})",
       {}},
      // The unit skips the start on 64 zeros anywhere in the file, so -check says so too.
      {"64 zeros outside the clients",
       R"({"esl_password": "pw", "note": ")" + zeros + R"(", "clients": [{"token_sha256": ")" +
           kDigestOfSecret + R"(", "extensions": ["1001"]}]})",
       {zerosInFile, R"(unknown key "note")"}},
      {"the placeholder in a file that is refused",
       R"({"esl_password": "pw", "ping_interval_seconds": -1, "clients": [{"token_sha256": ")" +
           zeros + R"(", "extensions": ["1001"]}]})",
       {"invalid settings file " + path.string() +
            ": ping_interval_seconds is not a whole number from 0 to 86400",
        zerosInFile}},
      {"typos and an empty client",
       R"({"esl_pasword": "pw", "esl_password": "pw", "clients": [{"token_sha256": ")" +
           kDigestOfSecret + R"(", "extension": ["1"]}]})",
       {"clients[0].extensions is empty: it admits no one",
        R"(unknown key "esl_pasword": did you mean "esl_password"?)",
        R"(unknown key "extension" in clients[0]: did you mean "extensions"?)"}},
      {"unknown key before a broken value",
       R"({"esl_password": "pw", "ping": 1, "ping_interval_seconds": -1})",
       {"invalid settings file " + path.string() +
            ": ping_interval_seconds is not a whole number from 0 to 86400",
        R"(unknown key "ping")"}},
      {"missing file", "", {"failed to read settings file " + path.string()}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removed first, so the missing-file case really finds none and no case reads the one before.
    std::filesystem::remove(path);
    if (!c.json.empty()) {
      std::FILE* f = std::fopen(path.c_str(), "w");
      ASSERT_TRUE(f);
      std::fputs(c.json.c_str(), f);
      std::fclose(f);
    }
    auto report = checkSettings(path);
    EXPECT_EQ(report.problems(), c.problems);

    // Exit status 0 only with no problems, 1 with any.
    EXPECT_EQ(report.exitStatus(), c.problems.empty() ? 0 : 1);
    const std::string printed = report.text();
    EXPECT_EQ(printed.find(kDigestOfSecret), std::string::npos) << printed;
    // "= pw" would be the password printed as a plain setting; secrets are to appear masked.
    EXPECT_EQ(printed.find("= pw"), std::string::npos) << printed;
    EXPECT_EQ(printed.find("WaveTop"), std::string::npos) << printed;
    EXPECT_NE(printed.find("event socket: 127.0.0.1:8021"), std::string::npos) << printed;
    // No case sets listen_address or a certificate, and a file that cannot be read falls back to
    // Settings{} defaults, so every case shows the same endpoint.
    EXPECT_NE(printed.find("WebSocket endpoint: :9090/telephony"), std::string::npos) << printed;
  }
  std::filesystem::remove(path);
}

}  // namespace
}  // namespace callpulse
