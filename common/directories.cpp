#include "common/directories.h"

#include <system_error>

#include "common/share_path.h"

namespace common {

namespace fs = std::filesystem;

std::expected<void, Error> makeDirectories(const fs::path& dir, fs::perms mode) {
  auto failed = [&](std::error_code ec) {
    return std::unexpected(Error("mkdir " + dir.string() + ": " + ec.message()));
  };
  if (dir.empty()) return failed(std::make_error_code(std::errc::no_such_file_or_directory));
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return {};
  // From the root ("/", "C:\", "\\server\share\" or nothing for a relative path) down, so
  // that neither a drive letter nor a share is ever taken for a directory to create.
  auto [sofar, below] = splitRoot(dir);
  for (const auto& part : below) {
    if (part.empty()) continue;  // a trailing separator
    sofar /= part;
    if (fs::is_directory(sofar, ec)) continue;
    if (fs::exists(sofar, ec)) return failed(std::make_error_code(std::errc::not_a_directory));
    if (fs::create_directory(sofar, ec)) {
      fs::permissions(sofar, mode, ec);
    } else if (!fs::is_directory(sofar)) {
      // Another process may have made it meanwhile; anything else is a real failure.
      return failed(ec ? ec : std::make_error_code(std::errc::not_a_directory));
    }
  }
  return {};
}

}  // namespace common
