// Where a listener binds, as settings give it: "127.0.0.1:9464", "[::1]:9464" or, where the
// setting allows it, ":9090" for every interface. IP addresses only, no host names, so that
// nothing is looked up at start-up. Plain data: checking a setting needs no sockets library.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "common/error.h"

namespace common {

struct ListenAddress {
  // The IP address in its usual text form, without brackets ("127.0.0.1", "::1"; an IPv6
  // zone such as "%eth0" is kept as written); empty for every interface.
  std::string ip;
  unsigned short port = 0;

  bool everyInterface() const { return ip.empty(); }
};

// Whether ":PORT" (no address) is accepted, as every interface.
enum class AnyInterface { Refused, Allowed };

// Parses "IP:PORT", "[IPv6]:PORT" (the brackets may be left out: the port follows the last
// colon) and, with AnyInterface::Allowed, ":PORT". The port is 1 to 65535. Errors read
// `listen address "<text>": <why>`.
std::expected<ListenAddress, Error> parseListenAddress(std::string_view text,
                                                       AnyInterface any = AnyInterface::Refused);

// ":9090", "127.0.0.1:9443", "[::1]:9443".
std::string listenAddressText(const ListenAddress& address);

}  // namespace common
