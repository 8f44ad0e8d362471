/*
 * Keeps one LineLog for the whole process, built on first call.
 */
#include "brokerdrain/log.h"

namespace brokerdrain {

common::LineLog& logger() {
  static common::LineLog log;
  return log;
}

}  // namespace brokerdrain
