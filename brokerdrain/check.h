// brokerdrain -check: what a start with this config.yaml would use, and every problem in it,
// found without connecting to a broker or writing a file.
#pragma once

#include <filesystem>

#include "common/check_report.h"

namespace brokerdrain {

common::CheckReport checkSettings(const std::filesystem::path& path);

}  // namespace brokerdrain
