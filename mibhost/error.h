// The error value of mibhost's fallible operations.
#pragma once

#include "common/error.h"

namespace mibhost {

using Error = common::Error;

}  // namespace mibhost
