// The suite's version, set once in the top-level CMakeLists.txt and printed by every
// program's -version.
#pragma once

#include <string_view>

namespace common {

inline constexpr std::string_view kVersion = TESSEL_VERSION;

}  // namespace common
