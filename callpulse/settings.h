// callpulse's settings: the event-socket password and the client credentials, read from a
// JSON file (default /etc/callpulse/settings.json):
//
//   {
//     "esl_password": "...",
//     "metrics_listen": "127.0.0.1:9464",
//     "clients": [
//       {"token_sha256": "<64 hex digits>", "extensions": ["1001", "1002"]}
//     ],
//     "ping_interval_seconds": 30,
//     "listen_address": ":9090",
//     "tls_certificate_file": "/etc/callpulse/tls/fullchain.pem",
//     "tls_key_file": "/etc/callpulse/tls/privkey.pem",
//     "handshake_deadline_seconds": 10,
//     "handshake_limit": 1024,
//     "esl_frame_deadline_seconds": 30
//   }
//
// Tokens are stored only as SHA-256 digests, so the file never holds a client's secret.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "callpulse/token_digest.h"
#include "common/check_report.h"
#include "common/error.h"
#include "common/listen_address.h"

namespace callpulse {

inline constexpr const char* kDefaultSettingsPath = "/etc/callpulse/settings.json";
// 100 MB per file, 3 compressed backups kept for at most 28 days.
inline constexpr const char* kLogFile = "/var/log/tesselware/softswitch/callpulse/callpulse.log";

struct ClientCredential {
  TokenDigest tokenDigest{};
  std::vector<std::string> extensions;
};

struct Settings {
  // Sent in the event socket's login command.
  std::string eslPassword;
  // Where Prometheus scrapes /metrics ("127.0.0.1:9464"); empty: nothing listens.
  std::string metricsListen;
  std::vector<ClientCredential> clients;
  // A WebSocket client that has had nothing from us for this long is pinged, and dropped
  // after two unanswered pings; proxies such as nginx close connections idle for 60 s.
  // Zero turns pings off.
  int pingIntervalSeconds = 30;
  // Where WebSocket clients connect: ":9090" is every interface; "127.0.0.1:9090" suits a
  // TLS proxy in front of us.
  std::string listenAddress = ":9090";
  // Both or neither (empty is neither): with them the endpoint speaks TLS (wss://). PEM
  // files; SIGHUP reloads them. The key file must not be readable by group or others.
  std::string tlsCertificateFile;
  std::string tlsKeyFile;
  // The port listens on every interface, so anyone who can reach it may open connections
  // and send nothing: one that has not finished its TLS handshake and sent a whole request
  // within this time is closed, and at most `handshakeLimit` connections may be at that
  // stage at once (more are closed at once). Upgraded clients do not count.
  int handshakeDeadlineSeconds = 10;
  int handshakeLimit = 1024;
  // A frame from the event socket that has begun but is not whole within this time means
  // the softswitch is stuck or gone: the connection is given up as lost.
  int eslFrameDeadlineSeconds = 30;
  // Keys no setting knows, as warning texts with the nearest known key; they are ignored.
  std::vector<std::string> unknownKeys;
};

std::expected<Settings, common::Error> parseSettings(std::string_view json);

// Where the WebSocket endpoint listens: `listen_address` as common::parseListenAddress reads
// it, ":PORT" being every interface; an error names the setting.
std::expected<common::ListenAddress, common::Error> wsListenAddress(const Settings& settings);
std::expected<Settings, common::Error> loadSettings(const std::filesystem::path& path);

// As loadSettings, for -check: the unknown keys are kept even when the file is refused for
// another reason, so that the operator hears of every problem at once.
struct CheckedSettings {
  std::expected<Settings, common::Error> settings;
  std::vector<std::string> unknownKeys;
};
CheckedSettings loadSettingsForCheck(const std::filesystem::path& path);

// True when `token` is held by a client that may follow `ext`. Every credential is
// compared, so the time taken does not tell which one came close.
bool tokenAllows(const Settings& settings, std::string_view token, std::string_view ext);

// The settings line for a client with this token and no extensions yet:
// {"token_sha256": "<hex>", "extensions": []}
std::string credentialLine(std::string_view token);

}  // namespace callpulse
