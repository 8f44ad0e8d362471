/*
 * Gives each directory brokerdrain creates the mode 0755 and leaves the creation to the shared
 * helper.
 */
#include "brokerdrain/directories.h"

#include "common/directories.h"

namespace brokerdrain {

std::expected<void, Error> makeDirectories(const std::filesystem::path& dir) {
  return common::makeDirectories(dir, static_cast<std::filesystem::perms>(0755));
}

}  // namespace brokerdrain
