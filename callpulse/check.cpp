#include "callpulse/check.h"

#include <string>
#include <string_view>

#include "callpulse/event_socket.h"
#include "callpulse/settings.h"
#include "callpulse/tls.h"
#include "callpulse/ws_admission.h"
#include "common/file_text.h"
#include "common/listen_address.h"

namespace callpulse {
namespace {

// What packaging/callpulse-settings.json ships, for the operator to replace.
constexpr std::string_view kSampleEslPassword = "WaveTop";
// The unit's ExecCondition= skips the start while any line of the file holds this (grep -E
// "0{64}"): the sample's digest. -check flags the same, so that a file it passes starts.
const std::string kPlaceholderDigest(64, '0');

}  // namespace

common::CheckReport checkSettings(const std::filesystem::path& path) {
  common::CheckReport report;
  report.setting("settings file", path.string());
  const CheckedSettings checked = loadSettingsForCheck(path);
  const auto& s = checked.settings;
  bool placeholderFlagged = false;
  if (s) {
    report.secret("esl_password", s->eslPassword);
    if (s->eslPassword == kSampleEslPassword)
      report.problem(
          "esl_password is the sample's placeholder: set the softswitch's own event-socket "
          "password (and if the softswitch still has this one too, change it there)");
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
      if (c.tokenDigest == TokenDigest{}) {
        report.problem(where +
                       ".token_sha256 is the all-zero sample digest, on which the unit skips "
                       "its start: make a token with callpulse -new-token and put its digest "
                       "here");
        placeholderFlagged = true;
      }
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
  // Zeros the unit takes for the placeholder where no client holds it: in another value, or
  // in a file that does not parse.
  if (auto text = common::readFileText(path);
      !placeholderFlagged && text && text->find(kPlaceholderDigest) != std::string::npos)
    report.problem(
        "the file holds 64 zeros in a row, which the unit takes for the placeholder digest: it "
        "skips its start until they are gone");
  // Loaded as a start would: a key readable by others, a file that does not parse or a key
  // that does not match the certificate is found now, not at the next restart.
  if (s && !s->tlsCertificateFile.empty())
    if (auto tls = loadTlsContext(s->tlsCertificateFile, s->tlsKeyFile); !tls)
      report.problem(tls.error().message);
  for (const auto& k : checked.unknownKeys) report.problem(k);
  return report;
}

}  // namespace callpulse
