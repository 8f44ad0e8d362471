// mibhost: an AgentX sub-agent of the local snmpd serving host values and the SCADA asset and
// alert tables under 1.3.6.1.4.1.58213.1.
#include <csignal>
#include <thread>

#include "mibhost/handler.h"
#include "mibhost/log.h"
#include "mibhost/service.h"

using namespace mibhost;

int main() {
  std::signal(SIGPIPE, SIG_IGN);
  (void)baseOID();
  logf("Starting Mibhost v%s (AgentX mode)", kVersion);
  for (;;) {
    auto served = connectAndServe();
    if (served) return 0;
    logf("Connection error: %s", served.error().message);
    logf("Retrying in %ds...", kRestartDelay.count());
    std::this_thread::sleep_for(kRestartDelay);
  }
}
