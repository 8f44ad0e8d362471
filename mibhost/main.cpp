// mibhost: an AgentX sub-agent of the local snmpd serving host values and the SCADA asset and
// alert tables under 1.3.6.1.4.1.58213.1.
#include <csignal>
#include <cstdio>
#include <string_view>
#include <thread>

#include "common/logf.h"
#include "common/service_notify.h"
#include "common/version.h"
#include "mibhost/check.h"
#include "mibhost/handler.h"
#include "mibhost/service.h"

using namespace mibhost;

int main(int argc, char** argv) {
  if (argc > 2) {
    std::fputs("mibhost: takes at most one option\n", stderr);
    std::fputs(usageText().c_str(), stderr);
    return 2;
  }
  if (argc == 2) {
    const std::string_view option = argv[1];
    if (option == "-h" || option == "-help" || option == "--help") {
      std::fputs(usageText().c_str(), stdout);
      return 0;
    }
    if (option == "-version" || option == "--version") {
      std::printf("mibhost %.*s\n", static_cast<int>(common::kVersion.size()),
                  common::kVersion.data());
      return 0;
    }
    if (option == "-check" || option == "--check") return checkSetup(startPlaces()).print();
    std::fprintf(stderr, "mibhost: unknown option \"%s\"\n", argv[1]);
    std::fputs(usageText().c_str(), stderr);
    return 2;
  }

  std::signal(SIGPIPE, SIG_IGN);
  common::setUpProgramLog({.namesSource = true});
  (void)baseOid();
  common::logf("Starting Mibhost v%s (AgentX mode)", kVersion);
  common::notifyStatus(std::string("connecting to snmpd on ") + kMasterSocket);
  for (;;) {
    auto served = connectAndServe();
    if (served) return 0;
    common::logf("Connection error: %s", served.error().message);
    common::logf("Retrying in %ds...", kRestartDelay.count());
    // Until registered, this loop is what proves the process alive.
    common::notifyWatchdog();
    common::notifyStatus(std::string("not registered with snmpd (") + served.error().message +
                         "); retrying every " + std::to_string(kRestartDelay.count()) + " s");
    std::this_thread::sleep_for(kRestartDelay);
  }
}
