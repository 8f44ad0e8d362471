/*
 * Keeps the process-wide line log, made at first use, and applies a setup's choices to it.
 */
#include "common/program_log.h"

namespace common {

LineLog& programLog() {
  static LineLog log;
  return log;
}

void setUpProgramLog(ProgramLogSetup setup) {
  programLog().setWithSource(setup.namesSource);
  programLog().setSinks(std::move(setup.sinks));
}

}  // namespace common
