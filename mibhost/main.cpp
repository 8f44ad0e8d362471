// mibhost: an AgentX sub-agent of the local snmpd serving host values and the SCADA asset and
// alert tables under 1.3.6.1.4.1.58213.1.
#include <csignal>
#include <cstdio>
#include <string_view>
#include <thread>

#include "common/command_line.h"
#include "common/host_limits.h"
#include "common/logf.h"
#include "common/service_notify.h"
#include "mibhost/check.h"
#include "mibhost/handler.h"
#include "mibhost/service.h"

using namespace mibhost;

int main(int argc, char** argv) {
  const std::string usage = usageText();
  static constexpr common::CommandOption kOptions[] = {{"check"}};
  auto parsed = common::parseCommandLine(
      {.program = "mibhost", .options = kOptions, .usage = usage}, common::argumentsOf(argc, argv));
  if (auto* early = std::get_if<common::EarlyExit>(&parsed)) return common::finish(*early);
  const auto& options = std::get<common::CommandLine>(parsed);
  if (options.flag("check")) return checkSetup(startPlaces()).print();

  std::signal(SIGPIPE, SIG_IGN);
  common::setUpProgramLog({.namesSource = true});
  (void)baseOid();
  common::logf("Starting Mibhost v%s (AgentX mode)", kVersion);
  if (auto raised = common::raiseDescriptorLimit(); !raised)
    common::logf("Descriptor limit: %s", raised.error().message);
  common::notifyStatus(std::string("connecting to snmpd on ") + kMasterSocket);
  // Ready means running: snmpd may be missing, stopped or not serving AgentX for as long as
  // it likes, and nothing that starts us (a package install, a boot) may wait on it. The
  // status line says whether we are registered.
  common::notifyReady();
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
