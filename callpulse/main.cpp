// callpulse: relays the softswitch's call bridge and unbridge events to WebSocket clients.
//
//   callpulse [-config PATH]   run (settings default to /etc/callpulse/settings.json)
//   callpulse -new-token       print a fresh client token and its settings line
//   callpulse -hash-token      read a token from standard input, print its settings line
#include <sys/resource.h>

#include <boost/asio/io_context.hpp>
#include <csignal>
#include <cstdio>
#include <iostream>
#include <string>
#include <string_view>

#include "callpulse/event_socket.h"
#include "callpulse/log.h"
#include "callpulse/settings.h"
#include "callpulse/token_digest.h"
#include "callpulse/ws_endpoint.h"
#include "callpulse/ws_hub.h"

using namespace callpulse;

namespace {

constexpr const char* kUsage =
    "usage: callpulse [-config PATH] | -new-token | -hash-token\n"
    "  -config PATH   settings file (default /etc/callpulse/settings.json)\n"
    "  -new-token     print a new client token and the settings line for it\n"
    "  -hash-token    read a token from standard input and print its settings line\n";

// Every client holds a socket; let the process use all the descriptors it is allowed.
void raiseDescriptorLimit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);

  std::string configPath = kDefaultSettingsPath;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a.starts_with("--")) a.remove_prefix(1);
    if (a == "-config" && i + 1 < argc) {
      configPath = argv[++i];
    } else if (a.starts_with("-config=")) {
      configPath = std::string(a.substr(8));
    } else if (a == "-new-token") {
      auto token = newToken();
      if (!token) {
        std::fputs("failed to draw random bytes\n", stderr);
        return 1;
      }
      std::printf("token (give it to the client; it is not stored): %s\n", token->c_str());
      std::printf("settings line: %s\n", credentialLine(*token).c_str());
      return 0;
    } else if (a == "-hash-token") {
      std::string token;
      std::getline(std::cin, token);
      while (!token.empty() && (token.back() == '\r' || token.back() == ' ')) token.pop_back();
      if (token.empty()) {
        std::fputs("no token on standard input\n", stderr);
        return 1;
      }
      std::printf("%s\n", credentialLine(token).c_str());
      return 0;
    } else {
      std::fputs(kUsage, stderr);
      return 2;
    }
  }

  initLogger();
  logLine("Starting Callpulse...");
  auto settings = loadSettings(configPath);
  if (!settings) {
    logLine(settings.error().message);
    return 1;
  }
  raiseDescriptorLimit();

  auto shared = std::make_shared<const Settings>(std::move(*settings));
  // The endpoint's thread runs the I/O context; declared first, it outlives the hub's
  // connections and the endpoint.
  boost::asio::io_context io(1);
  auto hub = NewWsHub();
  auto endpoint = WsEndpoint::start(
      io, hub, shared,
      {.pingInterval = std::chrono::seconds(shared->pingIntervalSeconds)});
  if (!endpoint) {
    logLine(endpoint.error().message);
    return 1;
  }
  return runEventSocket(shared->eslPassword, *hub, [&] { (*endpoint)->pushQueued(); });
}
