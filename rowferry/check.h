// `rowferry -check`: the settings read exactly as a start reads them, shown with what they
// will reach, and every problem an operator would otherwise meet later. Nothing is connected
// or written.
#pragma once

#include <string>

#include "common/check_report.h"

namespace rowferry {

common::CheckReport checkSettings(const std::string& path);

}  // namespace rowferry
