// The suite's version, set once in the top-level CMakeLists.txt and printed by every
// program's -version.
#pragma once

#include <string_view>

namespace common {

// Defined in the build tree's generated version.cpp.
extern const std::string_view kVersion;

}  // namespace common
