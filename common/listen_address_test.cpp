/*
 * Runs parseListenAddress over a table of accepted texts, comparing the ip, the port and the text
 * listenAddressText gives back. It runs it over a table of refused texts too, comparing the whole
 * error message. The build fails if the header pulls in Asio or Beast.
 */
#include "common/listen_address.h"

#include <gtest/gtest.h>

// Checking a listen address must not compile Asio or Beast: this file includes the header
// first, so anything it pulls in of theirs shows here.
#if defined(BOOST_ASIO_DETAIL_CONFIG_HPP) || defined(BOOST_BEAST_CORE_DETAIL_CONFIG_HPP)
#error "common/listen_address.h includes Asio or Beast"
#endif

namespace common {
namespace {

// Short names keep each table row on one line.
constexpr auto kRefused = AnyInterface::Refused;
constexpr auto kAllowed = AnyInterface::Allowed;

TEST(ParseListenAddress, TakesAnIpAddressAndAPort) {
  struct Case {
    const char* text;
    AnyInterface any;
    const char* ip;
    unsigned short port;
    const char* shown;  // listenAddressText
  };
  // Each row gives the input, whether ":PORT" is allowed, and the expected ip, port and text form.
  // "09464" reads as 9464, and "::1:9464" splits at its last colon into "::1" and 9464.
  const Case cases[] = {
      {"127.0.0.1:9464", kRefused, "127.0.0.1", 9464, "127.0.0.1:9464"},
      {"0.0.0.0:1", kRefused, "0.0.0.0", 1, "0.0.0.0:1"},
      {"192.0.2.7:65535", kRefused, "192.0.2.7", 65535, "192.0.2.7:65535"},
      {"127.0.0.1:09464", kRefused, "127.0.0.1", 9464, "127.0.0.1:9464"},
      {"[::1]:9464", kRefused, "::1", 9464, "[::1]:9464"},
      {"[::]:9090", kAllowed, "::", 9090, "[::]:9090"},
      // The port follows the last colon, so IPv6 needs no brackets.
      {"::1:9464", kRefused, "::1", 9464, "[::1]:9464"},
      // IPv6 in its usual (shortest, lower-case) form.
      {"[0:0:0:0:0:0:0:1]:80", kRefused, "::1", 80, "[::1]:80"},
      {"[2001:DB8::7]:80", kRefused, "2001:db8::7", 80, "[2001:db8::7]:80"},
      {"[::ffff:127.0.0.1]:80", kRefused, "::ffff:127.0.0.1", 80, "[::ffff:127.0.0.1]:80"},
      {"[127.0.0.1]:80", kRefused, "127.0.0.1", 80, "127.0.0.1:80"},
      // A zone stays as written; binding reads it.
      {"[fe80::1%lo]:80", kRefused, "fe80::1%lo", 80, "[fe80::1%lo]:80"},
      // Every interface, where the setting allows it.
      {":9090", kAllowed, "", 9090, ":9090"},
      {"127.0.0.1:9090", kAllowed, "127.0.0.1", 9090, "127.0.0.1:9090"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto a = parseListenAddress(c.text, c.any);
    ASSERT_TRUE(a) << a.error().message;
    EXPECT_EQ(a->ip, c.ip);
    EXPECT_EQ(a->port, c.port);
    // everyInterface is true exactly when the ip is empty.
    EXPECT_EQ(a->everyInterface(), std::string_view(c.ip).empty());
    // The text form puts IPv6 back in brackets even when the input had none.
    EXPECT_EQ(listenAddressText(*a), c.shown);
  }
}

TEST(ParseListenAddress, RefusesAnythingElseSayingWhy) {
  constexpr const char* kNoColon = "expected address:port";
  constexpr const char* kBadPort = "the port must be a number from 1 to 65535";
  constexpr const char* kBadIp = "expected an IP address such as 127.0.0.1 or [::1]";
  struct Case {
    const char* text;
    AnyInterface any;
    const char* why;
  };
  const Case cases[] = {
      {"", kRefused, kNoColon},
      {"9464", kRefused, kNoColon},
      {"127.0.0.1", kAllowed, kNoColon},
      {"127.0.0.1:", kRefused, kBadPort},
      {"127.0.0.1:0", kRefused, kBadPort},
      {"127.0.0.1:65536", kRefused, kBadPort},
      {"127.0.0.1:70000", kRefused, kBadPort},
      {"127.0.0.1:94x4", kRefused, kBadPort},
      {"127.0.0.1:-1", kRefused, kBadPort},
      {"127.0.0.1:+1", kRefused, kBadPort},
      {"127.0.0.1: 80", kRefused, kBadPort},
      {"[::1]9464", kRefused, kBadPort},
      {":0", kAllowed, kBadPort},
      {":", kAllowed, kBadPort},
      {"::1:9090", kAllowed, kBadPort},
      {"localhost:9464", kRefused, kBadIp},
      {"localhost:9464", kAllowed, kBadIp},
      {":9464", kRefused, kBadIp},
      {"1.2.3:80", kRefused, kBadIp},
      {"256.0.0.1:80", kRefused, kBadIp},
      {"01.2.3.4:80", kRefused, kBadIp},
      {"[::1:9464", kRefused, kBadIp},
      {"[[::1]]:9464", kRefused, kBadIp},
      {"[]:9464", kRefused, kBadIp},
      {"1::2::3:80", kRefused, kBadIp},
      {"127.0.0.1%lo:80", kRefused, kBadIp},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto a = parseListenAddress(c.text, c.any);
    // The streamed a->ip is evaluated only when the assertion fails, that is when a holds a value.
    ASSERT_FALSE(a) << a->ip;
    // Every refusal quotes the whole input text before its reason.
    EXPECT_EQ(a.error().message, "listen address \"" + std::string(c.text) + "\": " + c.why);
  }
}

}  // namespace
}  // namespace common
