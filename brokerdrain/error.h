// The error value of brokerdrain's fallible operations.
#pragma once

#include "common/error.h"

namespace brokerdrain {

using Error = common::Error;

}  // namespace brokerdrain
