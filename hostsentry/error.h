// The error value of hostsentry's fallible operations.
#pragma once

#include "common/error.h"

namespace hostsentry {

using Error = common::Error;

}  // namespace hostsentry
