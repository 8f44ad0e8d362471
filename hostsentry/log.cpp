/*
 * Gives hostsentry one process-wide line log, built on first use, with a standard-error sink.
 */
#include "hostsentry/log.h"

namespace hostsentry {

common::LineLog& logger() {
  static common::LineLog log(false, {common::stderrSink()});
  return log;
}

}  // namespace hostsentry
