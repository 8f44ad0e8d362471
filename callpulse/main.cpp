// callpulse: relays the softswitch's call bridge and unbridge events to WebSocket clients.
//
//   callpulse [-config PATH]   run (settings default to /etc/callpulse/settings.json)
//   callpulse -check [-config PATH]   read the settings as a start would, list every problem
//   callpulse -new-token       print a fresh client token and its settings line
//   callpulse -hash-token      read a token from standard input, print its settings line
#include <boost/asio/io_context.hpp>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <string>
#include <string_view>

#include "callpulse/check.h"
#include "callpulse/event_socket.h"
#include "callpulse/metrics.h"
#include "callpulse/service_status.h"
#include "callpulse/settings.h"
#include "callpulse/token_digest.h"
#include "callpulse/ws_endpoint.h"
#include "callpulse/ws_hub.h"
#include "common/command_line.h"
#include "common/host_limits.h"
#include "common/log_file.h"
#include "common/logf.h"
#include "common/metrics_server.h"
#include "common/service_notify.h"
#include "common/stop_signals.h"

using namespace callpulse;

namespace {

constexpr const char* kHelp =
    "usage: callpulse [-config PATH] [-check] | -new-token | -hash-token | -version | -h\n"
    "\n"
    "Follows the softswitch's call bridge and unbridge events on its event socket and\n"
    "pushes each one to the WebSocket clients that follow the calling extension.\n"
    "\n"
    "  -config PATH   settings file (default /etc/callpulse/settings.json)\n"
    "  -check         read the settings as a start would, print them (secrets as ***)\n"
    "                 and every problem; exit 1 if there is one, else 0; connects nothing\n"
    "  -new-token     print a new client token and the settings line for it\n"
    "  -hash-token    read a token from standard input and print its settings line\n"
    "  -version       print the version\n"
    "  -h, -help      print this help\n"
    "\n"
    "Log file:      /var/log/tesselware/softswitch/callpulse/callpulse.log (and standard output)\n"
    "Event socket:  127.0.0.1:8021 (TCP)\n"
    "Metrics:       http://<metrics_listen>/metrics when the setting is given\n"
    "WebSocket:     ws://<host>:9090/telephony?ext=<extension>, all interfaces,\n"
    "               subprotocol bearer-<token>\n"
    "               (settings: listen_address; wss:// with tls_certificate_file and\n"
    "               tls_key_file, reloaded on SIGHUP)\n";

// Every line goes to standard output and then to the rolling log file; a line the file cannot
// take is lost there only.
void openLogFile() {
  common::attachLogFile(common::programLog(),
                        {.path = kLogFile,
                         .maxSize = 100,
                         .maxBackups = 3,
                         .maxAgeDays = 28,
                         .compress = true,
                         .fileMode = static_cast<std::filesystem::perms>(0600),
                         .dirMode = static_cast<std::filesystem::perms>(0755)},
                        {.alongside = {common::stdoutSink()}});
}

constexpr common::CommandOption kOptions[] = {
    {"config", true}, {"check"}, {"new-token"}, {"hash-token"}};

int printNewToken() {
  auto token = newToken();
  if (!token) {
    std::fputs("failed to draw random bytes\n", stderr);
    return 1;
  }
  std::printf("token (give it to the client; it is not stored): %s\n", token->c_str());
  std::printf("settings line: %s\n", credentialLine(*token).c_str());
  return 0;
}

int printTokenHash() {
  std::string token;
  std::getline(std::cin, token);
  while (!token.empty() && (token.back() == '\r' || token.back() == ' ')) token.pop_back();
  if (token.empty()) {
    std::fputs("no token on standard input\n", stderr);
    return 1;
  }
  std::printf("%s\n", credentialLine(token).c_str());
  return 0;
}

// Relays until the event socket closes.
int run(const std::string& configPath) {
  common::notifyStoppingOnSignals();
  openLogFile();
  common::logLine("Starting Callpulse...");
  auto settings = loadSettings(configPath);
  if (!settings) {
    common::logLine(settings.error().message);
    return 1;
  }
  // Ignored keys are most likely typing slips: say so once, on both streams, and go on.
  for (const auto& text : settings->unknownKeys) {
    common::logf("warning: %s (ignored)", text);
    std::fprintf(stderr, "warning: %s (ignored)\n", text.c_str());
  }
  // Every client holds a socket; let the process use all the descriptors it is allowed.
  if (auto raised = common::raiseDescriptorLimit(); !raised)
    common::logf("warning: %s", raised.error().message);

  // Without TLS there is nothing to reload, and SIGHUP ends the process as it always has.
  if (settings->tlsCertificateFile.empty()) std::signal(SIGHUP, SIG_DFL);

  auto shared = std::make_shared<const Settings>(std::move(*settings));
  // The endpoint's thread runs the I/O context; declared first, it outlives the hub's
  // connections and the endpoint.
  boost::asio::io_context io(1);
  auto hub = newWsHub();
  // Before the endpoint, which stops the I/O context's thread when it goes.
  ServiceStatus service(io, *hub);
  auto endpoint = WsEndpoint::start(
      io, hub, shared,
      {.pingInterval = std::chrono::seconds(shared->pingIntervalSeconds),
       .handshakeDeadline = std::chrono::seconds(shared->handshakeDeadlineSeconds),
       .handshakeLimit = static_cast<std::size_t>(shared->handshakeLimit)});
  if (!endpoint) {
    common::logLine(endpoint.error().message);
    return 1;
  }
  // On the endpoint's thread: a scrape is a few hundred bytes put together from counters.
  if (!shared->metricsListen.empty()) {
    auto served = common::startMetricsServer(io.get_executor(), shared->metricsListen, [hub] {
      return metricsExposition(metrics(), hub->totals());
    });
    if (!served) {
      common::logLine(served.error().message);
      return 1;
    }
    common::logf("Metrics listening on %s", shared->metricsListen);
  }
  int status =
      runEventSocket({.password = shared->eslPassword,
                      .frameDeadline = std::chrono::seconds(shared->eslFrameDeadlineSeconds)},
                     *hub,
                     {.subscribed = [&] { service.subscribed(); },
                      .tick = [&] { service.tick(); },
                      .tickEvery = service.tickEvery()});
  common::notifyStopping();
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  // A certificate renewal's SIGHUP may come while we start; until the settings say whether
  // there is a certificate to reload (and the endpoint takes the signal over), it is
  // passed over rather than ending the process.
  std::signal(SIGHUP, SIG_IGN);
  common::setUpProgramLog({.namesSource = true, .sinks = {common::stdoutSink()}});
  auto parsed =
      common::parseCommandLine({.program = "callpulse", .options = kOptions, .usage = kHelp},
                               common::argumentsOf(argc, argv));
  if (auto* early = std::get_if<common::EarlyExit>(&parsed)) return common::finish(*early);
  const auto& options = std::get<common::CommandLine>(parsed);
  if (options.flag("new-token")) return printNewToken();
  if (options.flag("hash-token")) return printTokenHash();
  const std::string configPath = options.value("config", kDefaultSettingsPath);
  if (options.flag("check")) return checkSettings(configPath).print();
  return run(configPath);
}
