// The error value of callpulse's fallible operations.
#pragma once

#include "common/error.h"

namespace callpulse {

using Error = common::Error;

}  // namespace callpulse
