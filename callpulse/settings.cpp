/*
 * Reads the settings JSON into a Settings value. Each known key is checked as it is met, the first
 * error is returned, and unknown keys are collected as warning texts alongside. parseInto does the
 * work. parseSettings and loadSettings attach the unknown keys only on success, while
 * loadSettingsForCheck keeps them either way and wraps errors with the file path. tokenAllows and
 * credentialLine both go through the SHA-256 digest the file stores, so a token is hashed rather
 * than kept.
 */
#include "callpulse/settings.h"

// Boost.JSON is used header-only; its implementation is compiled here, in this one unit.
#include <boost/json/src.hpp>

#include "callpulse/event_socket.h"
#include "callpulse/tls.h"
#include "callpulse/ws_admission.h"
#include "common/check_report.h"
#include "common/file_text.h"
#include "common/listen_address.h"
#include "common/program_log.h"

namespace callpulse {
namespace {

namespace json = boost::json;

common::Error err(std::string message) {
  return common::Error{std::move(message)};
}

// These are the candidates for the nearest-key hint in the warning text; the parse itself matches
// keys by literal comparison below.
constexpr std::string_view kTopKeys[] = {"esl_password",          "clients",
                                         "ping_interval_seconds", "listen_address",
                                         "tls_certificate_file",  "tls_key_file",
                                         "metrics_listen",        "handshake_deadline_seconds",
                                         "handshake_limit",       "esl_frame_deadline_seconds"};
constexpr std::string_view kClientKeys[] = {"token_sha256", "extensions"};

// A whole number from `low` to `high`, or an error naming the key.
std::expected<int, common::Error> wholeNumber(const json::value& value, std::string_view key,
                                              std::int64_t low, std::int64_t high) {
  // Only JSON integers held as int64 pass. For example, 30.0 parses as a double and fails. With
  // the ranges passed here, whose highest bound is 1000000, the cast to int cannot overflow.
  if (!value.is_int64() || value.as_int64() < low || value.as_int64() > high)
    return std::unexpected(err(std::string(key) + " is not a whole number from " +
                               std::to_string(low) + " to " + std::to_string(high)));
  return static_cast<int>(value.as_int64());
}

std::expected<ClientCredential, common::Error> parseClient(const json::value& v,
                                                           const std::string& where,
                                                           std::vector<std::string>& unknownKeys) {
  if (!v.is_object()) return std::unexpected(err("not an object"));
  ClientCredential c;
  // Extensions may be absent or empty. A credential with no digest is refused only after the whole
  // object has been read, so unknown keys later in it are still recorded.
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
      // `where` names the entry, for example "clients[2]", so the warning points at the right
      // client.
      unknownKeys.push_back(common::unknownKeyText(key, where, kClientKeys));
    }
  }
  if (!haveDigest) return std::unexpected(err("token_sha256 is missing"));
  return c;
}

}  // namespace

namespace {

// Parses the settings; the keys no setting knows go to `unknownKeys`, also those met before
// a failure, so that a check can list them beside it.
std::expected<Settings, common::Error> parseInto(std::string_view text,
                                                 std::vector<std::string>& unknownKeys) {
  boost::system::error_code ec;
  // Uses the error-code overload, so malformed JSON becomes an Error rather than an exception.
  json::value root = json::parse(json::string_view(text.data(), text.size()), ec);
  if (ec) return std::unexpected(err("invalid JSON: " + ec.message()));
  if (!root.is_object()) return std::unexpected(err("the top level is not an object"));
  Settings s;
  bool havePassword = false;
  // Keys are handled in file order. A failure stops at the first bad key, and unknown keys after
  // it are not collected.
  for (const auto& [key, value] : root.as_object()) {
    if (key == "esl_password") {
      if (!value.is_string()) return std::unexpected(err("esl_password is not a text"));
      s.eslPassword = std::string(value.as_string());
      // The password is sent inside "auth <password>\n\n": a line break would end the
      // command early and let the rest be read as another command.
      if (s.eslPassword.empty() || s.eslPassword.find_first_of("\r\n") != std::string::npos)
        return std::unexpected(err("esl_password is empty or holds a line break"));
      havePassword = true;
    } else if (key == "metrics_listen") {
      if (!value.is_string()) return std::unexpected(err("metrics_listen is not a text"));
      s.metricsListen = std::string(value.as_string());
      if (auto at = common::parseListenAddress(s.metricsListen); !at)
        return std::unexpected(at.error().wrap("metrics_listen"));
    } else if (key == "clients") {
      if (!value.is_array()) return std::unexpected(err("clients is not a list"));
      std::size_t i = 0;
      for (const auto& c : value.as_array()) {
        std::string where = "clients[" + std::to_string(i) + "]";
        auto client = parseClient(c, where, unknownKeys);
        // The index prefixes the client's error, so a bad digest in the third entry is reported
        // under "clients[2]".
        if (!client) return std::unexpected(client.error().wrap(where));
        s.clients.push_back(std::move(*client));
        ++i;
      }
    } else if (key == "ping_interval_seconds") {
      // A day at most: longer would never keep a connection through a proxy anyway.
      auto n = wholeNumber(value, key, 0, 86400);
      if (!n) return std::unexpected(n.error());
      // Zero is accepted here and turns pings off; every other numeric setting starts at 1.
      s.pingIntervalSeconds = *n;
    } else if (key == "handshake_deadline_seconds") {
      auto n = wholeNumber(value, key, 1, 3600);
      if (!n) return std::unexpected(n.error());
      s.handshakeDeadlineSeconds = *n;
    } else if (key == "handshake_limit") {
      auto n = wholeNumber(value, key, 1, 1000000);
      if (!n) return std::unexpected(n.error());
      s.handshakeLimit = *n;
    } else if (key == "esl_frame_deadline_seconds") {
      auto n = wholeNumber(value, key, 1, 3600);
      if (!n) return std::unexpected(n.error());
      s.eslFrameDeadlineSeconds = *n;
    } else if (key == "listen_address") {
      if (!value.is_string()) return std::unexpected(err("listen_address is not a text"));
      s.listenAddress = std::string(value.as_string());
      // Checked through the same function the endpoint uses, which allows the every-interface form
      // ":9090". The parsed address itself is discarded here.
      if (auto a = wsListenAddress(s); !a) return std::unexpected(a.error());
    } else if (key == "tls_certificate_file" || key == "tls_key_file") {
      // Empty is the same as absent, so that the sample can show both keys.
      if (!value.is_string()) return std::unexpected(err(std::string(key) + " is not a text"));
      (key == "tls_key_file" ? s.tlsKeyFile : s.tlsCertificateFile) = value.as_string();
    } else {
      unknownKeys.push_back(common::unknownKeyText(key, "", kTopKeys));
    }
  }
  // Required and paired keys are checked after the loop, so their position in the file does not
  // matter.
  if (!havePassword) return std::unexpected(err("esl_password is missing"));
  // Comparing the two emptiness flags rejects the case where only one file is given, and an empty
  // string counts as not given.
  if (s.tlsCertificateFile.empty() != s.tlsKeyFile.empty())
    return std::unexpected(
        err("tls_certificate_file and tls_key_file go together: give both or neither"));
  return s;
}

// Only the path is reported; the reason the read failed is not carried.
std::expected<std::string, common::Error> readSettingsFile(const std::filesystem::path& path) {
  auto text = common::readFileText(path);
  if (!text) return std::unexpected(err("failed to read settings file " + path.string()));
  return text;
}

}  // namespace

std::expected<Settings, common::Error> parseSettings(std::string_view text) {
  std::vector<std::string> unknownKeys;
  auto s = parseInto(text, unknownKeys);
  // On failure the collected unknown keys are dropped; only loadSettingsForCheck keeps them.
  if (s) s->unknownKeys = std::move(unknownKeys);
  return s;
}

std::expected<common::ListenAddress, common::Error> wsListenAddress(const Settings& settings) {
  auto a = common::parseListenAddress(settings.listenAddress, common::AnyInterface::Allowed);
  if (!a)
    return std::unexpected(
        err("listen_address \"" + settings.listenAddress + "\": expected :PORT or IP:PORT"));
  return a;
}

CheckedSettings loadSettingsForCheck(const std::filesystem::path& path) {
  // Both branches below assign `settings`, so this initial value never reaches the caller.
  CheckedSettings checked{.settings = std::unexpected(common::Error{""}), .unknownKeys = {}};
  if (auto text = readSettingsFile(path); !text)
    checked.settings = std::unexpected(text.error());
  else if (checked.settings = parseInto(*text, checked.unknownKeys); !checked.settings)
    checked.settings =
        std::unexpected(checked.settings.error().wrap("invalid settings file " + path.string()));
  return checked;
}

std::expected<Settings, common::Error> loadSettings(const std::filesystem::path& path) {
  CheckedSettings checked = loadSettingsForCheck(path);
  // Unknown keys move into the result only when parsing succeeded.
  if (checked.settings) checked.settings->unknownKeys = std::move(checked.unknownKeys);
  return std::move(checked.settings);
}

bool tokenAllows(const Settings& settings, std::string_view token, std::string_view ext) {
  // The token is hashed once, and only digests are compared, never the token text.
  TokenDigest presented = sha256(token);
  bool allowed = false;
  // There is no early exit: every credential is visited whatever matched before. A token listed in
  // several entries is allowed if any of those entries names `ext`.
  for (const auto& c : settings.clients) {
    bool same = digestsEqual(presented, c.tokenDigest);
    bool follows = false;
    for (const auto& e : c.extensions) follows = follows || e == ext;
    allowed = allowed || (same && follows);
  }
  return allowed;
}

std::string credentialLine(std::string_view token) {
  // The digest is printed as hex inside a JSON object ready to paste into "clients"; the token
  // itself never appears.
  return "{\"token_sha256\": \"" + digestHex(sha256(token)) + "\", \"extensions\": []}";
}

}  // namespace callpulse
