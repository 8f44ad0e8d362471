#include "callpulse/check.h"

#include <string>

#include "callpulse/event_socket.h"
#include "callpulse/settings.h"
#include "callpulse/tls.h"
#include "callpulse/ws_admission.h"
#include "common/listen_address.h"

namespace callpulse {

common::CheckReport checkSettings(const std::filesystem::path& path) {
  common::CheckReport report;
  report.setting("settings file", path.string());
  const CheckedSettings checked = loadSettingsForCheck(path);
  const auto& s = checked.settings;
  if (s) {
    report.secret("esl_password", s->eslPassword);
    report.setting("metrics_listen", s->metricsListen.empty() ? "(none)" : s->metricsListen);
    report.setting("ping_interval_seconds", std::to_string(s->pingIntervalSeconds));
    report.setting("listen_address", s->listenAddress);
    // The key file's name only: its content is the secret.
    report.setting("tls_certificate_file", s->tlsCertificateFile);
    report.setting("tls_key_file", s->tlsKeyFile);
    report.setting("handshake_deadline_seconds", std::to_string(s->handshakeDeadlineSeconds));
    report.setting("handshake_limit", std::to_string(s->handshakeLimit));
    report.setting("esl_frame_deadline_seconds", std::to_string(s->eslFrameDeadlineSeconds));
    for (std::size_t i = 0; i < s->clients.size(); ++i) {
      const auto& c = s->clients[i];
      std::string where = "clients[" + std::to_string(i) + "]";
      std::string exts;
      for (const auto& e : c.extensions) exts += (exts.empty() ? "" : ", ") + e;
      report.secret(where + ".token_sha256", digestHex(c.tokenDigest));
      report.setting(where + ".extensions", "[" + exts + "]");
      if (c.tokenDigest == TokenDigest{})
        report.problem(where +
                       ".token_sha256 is the all-zero sample digest: make a token with "
                       "callpulse -new-token and put its digest here");
      if (c.extensions.empty()) report.problem(where + ".extensions is empty: it admits no one");
    }
  }
  report.uses("log file", kLogFile);
  report.uses("event socket", std::string(kEslHost) + ":" + std::to_string(kEslPort));
  std::string endpoint = Settings{}.listenAddress + std::string(kWsPath);
  if (s) {
    if (auto a = wsListenAddress(*s))
      endpoint = common::listenAddressText(*a) + std::string(kWsPath);
    if (!s->tlsCertificateFile.empty()) endpoint += " (TLS)";
  }
  report.uses("WebSocket endpoint", endpoint);
  if (!s) report.problem(s.error().message);
  // Loaded as a start would: a key readable by others, a file that does not parse or a key
  // that does not match the certificate is found now, not at the next restart.
  if (s && !s->tlsCertificateFile.empty())
    if (auto tls = loadTlsContext(s->tlsCertificateFile, s->tlsKeyFile); !tls)
      report.problem(tls.error().message);
  for (const auto& k : checked.unknownKeys) report.problem(k);
  return report;
}

}  // namespace callpulse
