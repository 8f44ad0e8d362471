#include "common/listen_address.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <sys/socket.h>
#endif

#include <charconv>
#include <cstring>
#include <optional>

namespace common {
namespace {

std::optional<unsigned short> parsePort(std::string_view text) {
  unsigned port = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (ec != std::errc() || end != text.data() + text.size() || port == 0 || port > 65535)
    return std::nullopt;
  return static_cast<unsigned short>(port);
}

// The address in its usual text form, or nothing when `host` is no IP address. As Asio reads
// addresses (which the listeners bind with): IPv6 first, where anything after a '%' is the
// zone, kept as written; then IPv4 in dotted decimal.
std::optional<std::string> canonicalIp(const std::string& host) {
  const char* text = host.c_str();
  unsigned char bytes[16];
  char shown[64];
  const char* zone = std::strchr(text, '%');
  const std::string address = zone ? std::string(text, zone) : std::string(text);
  if (::inet_pton(AF_INET6, address.c_str(), bytes) == 1 &&
      ::inet_ntop(AF_INET6, bytes, shown, sizeof shown))
    return std::string(shown) + (zone ? zone : "");
  if (::inet_pton(AF_INET, text, bytes) == 1 && ::inet_ntop(AF_INET, bytes, shown, sizeof shown))
    return std::string(shown);
  return std::nullopt;
}

}  // namespace

std::expected<ListenAddress, Error> parseListenAddress(std::string_view text, AnyInterface any) {
  const auto bad = [&](const char* why) {
    return std::unexpected(Error("listen address \"" + std::string(text) + "\": " + why));
  };
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return bad("expected address:port");
  const bool everyInterface = any == AnyInterface::Allowed && text.starts_with(':');
  // Every interface: the rest is the port alone (a second colon makes it no number).
  std::string_view host = everyInterface ? "" : text.substr(0, colon);
  const auto port = parsePort(text.substr(everyInterface ? 1 : colon + 1));
  if (!port) return bad("the port must be a number from 1 to 65535");
  if (everyInterface) return ListenAddress{"", *port};
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  auto ip = canonicalIp(std::string(host));
  if (!ip) return bad("expected an IP address such as 127.0.0.1 or [::1]");
  return ListenAddress{std::move(*ip), *port};
}

std::string listenAddressText(const ListenAddress& a) {
  std::string port = ":" + std::to_string(a.port);
  if (a.ip.find(':') != std::string::npos) return "[" + a.ip + "]" + port;
  return a.ip + port;
}

}  // namespace common
