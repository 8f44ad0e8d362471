#include "callpulse/settings.h"

// Boost.JSON is used header-only; its implementation is compiled here, in this one unit.
#include <boost/json/src.hpp>
#include <unistd.h>

#include <cerrno>

#include "common/fd.h"

namespace callpulse {
namespace {

namespace json = boost::json;

common::Error err(std::string message) {
  return common::Error{std::move(message)};
}

std::expected<ClientCredential, common::Error> parseClient(const json::value& v) {
  if (!v.is_object()) return std::unexpected(err("not an object"));
  ClientCredential c;
  bool haveDigest = false;
  for (const auto& [key, value] : v.as_object()) {
    if (key == "token_sha256") {
      if (!value.is_string()) return std::unexpected(err("token_sha256 is not a string"));
      auto d = parseDigestHex(value.as_string());
      if (!d) return std::unexpected(err("token_sha256 is not 64 hex digits"));
      c.tokenDigest = *d;
      haveDigest = true;
    } else if (key == "extensions") {
      if (!value.is_array()) return std::unexpected(err("extensions is not a list"));
      for (const auto& e : value.as_array()) {
        if (!e.is_string() || e.as_string().empty())
          return std::unexpected(err("extensions holds something other than a non-empty text"));
        c.extensions.emplace_back(e.as_string());
      }
    } else {
      return std::unexpected(err("unknown key \"" + std::string(key) + "\""));
    }
  }
  if (!haveDigest) return std::unexpected(err("token_sha256 is missing"));
  return c;
}

}  // namespace

std::expected<Settings, common::Error> parseSettings(std::string_view text) {
  boost::system::error_code ec;
  json::value root = json::parse(json::string_view(text.data(), text.size()), ec);
  if (ec) return std::unexpected(err("invalid JSON: " + ec.message()));
  if (!root.is_object()) return std::unexpected(err("the top level is not an object"));
  Settings s;
  bool havePassword = false;
  for (const auto& [key, value] : root.as_object()) {
    if (key == "esl_password") {
      if (!value.is_string()) return std::unexpected(err("esl_password is not a text"));
      s.eslPassword = std::string(value.as_string());
      // The password is sent inside "auth <password>\n\n": a line break would end the
      // command early and let the rest be read as another command.
      if (s.eslPassword.empty() || s.eslPassword.find_first_of("\r\n") != std::string::npos)
        return std::unexpected(err("esl_password is empty or holds a line break"));
      havePassword = true;
    } else if (key == "clients") {
      if (!value.is_array()) return std::unexpected(err("clients is not a list"));
      std::size_t i = 0;
      for (const auto& c : value.as_array()) {
        auto client = parseClient(c);
        if (!client)
          return std::unexpected(client.error().wrap("clients[" + std::to_string(i) + "]"));
        s.clients.push_back(std::move(*client));
        ++i;
      }
    } else if (key == "ping_interval_seconds") {
      // A day at most: longer would never keep a connection through a proxy anyway.
      if (!value.is_int64() || value.as_int64() < 0 || value.as_int64() > 86400)
        return std::unexpected(err("ping_interval_seconds is not a whole number from 0 to 86400"));
      s.pingIntervalSeconds = static_cast<int>(value.as_int64());
    } else {
      return std::unexpected(err("unknown key \"" + std::string(key) + "\""));
    }
  }
  if (!havePassword) return std::unexpected(err("esl_password is missing"));
  return s;
}

std::expected<Settings, common::Error> loadSettings(const std::filesystem::path& path) {
  auto failed = [&] { return std::unexpected(err("failed to read settings file " + path.string())); };
  auto fd = common::openFd(path, O_RDONLY);
  if (!fd) return failed();
  std::string text;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd->get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return failed();
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  auto s = parseSettings(text);
  if (!s) return std::unexpected(s.error().wrap("invalid settings file " + path.string()));
  return s;
}

bool tokenAllows(const Settings& settings, std::string_view token, std::string_view ext) {
  TokenDigest presented = sha256(token);
  bool allowed = false;
  for (const auto& c : settings.clients) {
    bool same = digestsEqual(presented, c.tokenDigest);
    bool follows = false;
    for (const auto& e : c.extensions) follows = follows || e == ext;
    allowed = allowed || (same && follows);
  }
  return allowed;
}

std::string credentialLine(std::string_view token) {
  return "{\"token_sha256\": \"" + digestHex(sha256(token)) + "\", \"extensions\": []}";
}

}  // namespace callpulse
