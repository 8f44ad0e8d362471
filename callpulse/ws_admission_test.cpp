/*
 * Tests query decoding, target splitting, the admission decisions and the refusal-log throttle,
 * mostly as tables of cases. Each case is traced with SCOPED_TRACE so that a failing row names its
 * own input. The admission tests use settings that keep only the SHA-256 digest of "tok" for one
 * client, so a bearer token passes only if its hash matches that digest.
 */
#include "callpulse/ws_admission.h"

#include <gtest/gtest.h>

namespace callpulse {
namespace {

// Builds settings with a nonempty eslPassword and a single client, which is stored as the digest
// of `token` together with the extensions it may follow.
Settings settingsWith(std::string_view token, std::vector<std::string> exts) {
  Settings s;
  s.eslPassword = "x";
  s.clients.push_back({sha256(token), std::move(exts)});
  return s;
}

TEST(QueryValue, FormDecoding) {
  EXPECT_EQ(queryValue("ext=1001", "ext"), "1001");
  // The first "ext" wins, and "%20" decodes to a blank.
  EXPECT_EQ(queryValue("a=1&ext=10%2001&ext=2", "ext"), "10 01");
  EXPECT_EQ(queryValue("ext=a+b", "ext"), "a b");
  // A name without "=" yields an empty value, not nothing.
  EXPECT_EQ(queryValue("ext", "ext"), "");
  EXPECT_EQ(queryValue("ext=%zz&ext=2", "ext"), "2");  // an undecodable pair is skipped
  EXPECT_EQ(queryValue("e%78t=3", "ext"), "3");
  EXPECT_EQ(queryValue("x=1", "ext"), std::nullopt);
}

TEST(ParseTarget, OriginAndAbsoluteFormsWithTheDecodedPath) {
  struct Case {
    std::string_view target;
    std::optional<std::string> path;  // nothing: refused
    std::string_view query;
  };
  // The rows cover both target forms, an undecoded "+" in a path, a scheme in capitals, an
  // absolute target with no path (read as "/"), a dropped fragment, broken escapes, and the "*"
  // and authority forms, which are refused.
  const Case cases[] = {
      {"/telephony?ext=1001", "/telephony", "ext=1001"},
      {"/%74elephony?ext=1", "/telephony", "ext=1"},
      {"/tele+phony", "/tele+phony", ""},  // "+" is a blank only in a query
      {"http://pbx:9090/telephony?ext=1", "/telephony", "ext=1"},
      {"HTTPS://pbx/telephony", "/telephony", ""},
      {"http://pbx", "/", ""},
      {"http://pbx?ext=1", "/", "ext=1"},
      {"/telephony#frag", "/telephony", ""},
      {"/%zzphony", std::nullopt, ""},
      {"/%7", std::nullopt, ""},
      {"telephony", std::nullopt, ""},
      {"*", std::nullopt, ""},
      {"pbx:9090", std::nullopt, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto t = parseTarget(c.target);
    // ASSERT stops the row here, so the lines below never dereference a target that was refused.
    ASSERT_EQ(t.has_value(), c.path.has_value());
    if (!t) continue;
    EXPECT_EQ(t->path, *c.path);
    EXPECT_EQ(t->query, c.query);
  }
}

TEST(Admit, Decisions) {
  // The client may follow "1001" and "10 01", so both the encoded and the plus-spaced ext decode
  // to an extension it is allowed.
  const Settings s = settingsWith("tok", {"1001", "10 01"});
  struct Case {
    const char* target;
    std::optional<std::string_view> protocol;
    const char* wantBody;  // nullptr: admitted
  };
  // The rows check that "missing ext" is reported even with no header, that the prefix must match
  // exactly, that any list in the header is refused, and that a valid token with an extension it
  // may not follow is refused.
  const Case cases[] = {
      {"/telephony?ext=1001", "bearer-tok", nullptr},
      {"/telephony?ext=10%2001", "bearer-tok", nullptr},
      {"/telephony", "bearer-tok", "missing ext\n"},
      {"/telephony?ext=", "bearer-tok", "missing ext\n"},
      {"/telephony?ext=", std::nullopt, "missing ext\n"},  // ext is checked first
      {"/telephony?ext=1001", std::nullopt, "unauthorized\n"},
      {"/telephony?ext=1001", "bearer-", "unauthorized\n"},
      {"/telephony?ext=1001", "bearer-wrong", "unauthorized\n"},
      {"/telephony?ext=1001", "tok", "unauthorized\n"},
      {"/telephony?ext=1001", "Bearer-tok", "unauthorized\n"},
      {"/telephony?ext=1001", "bearer-tok, chat", "unauthorized\n"},
      {"/telephony?ext=1001", "bearer-tok,bearer-tok", "unauthorized\n"},
      {"/telephony?ext=1002", "bearer-tok", "unauthorized\n"},  // valid token, other extension
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.target) + " " + std::string(c.protocol.value_or("<none>")));
    Admission a = admit(c.target, c.protocol, s);
    if (c.wantBody == nullptr) {
      EXPECT_TRUE(a.admitted);
      // When a request is admitted, the subprotocol returned is the client's whole header value.
      EXPECT_EQ(a.protocol, *c.protocol);
    } else {
      EXPECT_FALSE(a.admitted);
      EXPECT_EQ(a.status, 401);
      EXPECT_EQ(a.body, c.wantBody);
    }
  }
  // A "+" in the query becomes a blank, so this ext matches "10 01".
  EXPECT_EQ(admit("/telephony?ext=10+01", "bearer-tok", s).ext, "10 01");
}

TEST(RefusalLog, AtMostABurstPerWindowThenTheCountOfTheRest) {
  // With a burst of 2 per 60-second window, the first two refusals of a window are logged.
  RefusalLog log(2, std::chrono::seconds(60));
  // A fixed time point makes the windows independent of the real clock.
  const RefusalLog::Clock::time_point t0{std::chrono::hours(1)};
  using V = std::vector<std::string>;
  EXPECT_EQ(log.refused("192.0.2.7:5000", "unauthorized", t0),
            V{"WS client refused: 192.0.2.7:5000: unauthorized"});
  EXPECT_EQ(log.refused("192.0.2.7:5001", "missing ext", t0 + std::chrono::seconds(1)),
            V{"WS client refused: 192.0.2.7:5001: missing ext"});
  // The 1000 refusals at t0+59s fall past the burst within the first window, so each returns no
  // line. At t0+60s a new window opens, and its first refusal brings the count of 1000 ahead of
  // its own line. After a quiet stretch, at five minutes, no count is owed.
  for (int i = 0; i < 1000; ++i)
    EXPECT_TRUE(
        log.refused("192.0.2.7:5002", "unauthorized", t0 + std::chrono::seconds(59)).empty());
  // The next window opens with the count of what was left out, then logs again.
  EXPECT_EQ(log.refused("192.0.2.8:6000", "unauthorized", t0 + std::chrono::seconds(60)),
            (V{"WS client refusals left out of the log: 1000",
               "WS client refused: 192.0.2.8:6000: unauthorized"}));
  // A quiet window owes nothing.
  EXPECT_EQ(log.refused("192.0.2.8:6001", "unauthorized", t0 + std::chrono::minutes(5)),
            V{"WS client refused: 192.0.2.8:6001: unauthorized"});
}

}  // namespace
}  // namespace callpulse
