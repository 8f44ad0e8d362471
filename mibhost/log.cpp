/*
 * One log for the whole program, created on first call.
 */
#include "mibhost/log.h"

namespace mibhost {

// The function-local static is built once, on the first call, and every later call returns that
// same object.
common::LineLog& logger() {
  static common::LineLog log(true, {common::stderrSink()});
  return log;
}

}  // namespace mibhost
