#include "brokerdrain/directories.h"

#include <system_error>

namespace brokerdrain {

namespace fs = std::filesystem;

std::expected<void, Error> makeDirectories(const fs::path& dir) {
  auto failed = [&](std::error_code ec) {
    return std::unexpected(Error("mkdir " + dir.string() + ": " + ec.message()));
  };
  if (dir.empty()) return failed(std::make_error_code(std::errc::no_such_file_or_directory));
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return {};
  fs::path sofar;
  for (const auto& part : dir) {
    sofar /= part;
    if (fs::is_directory(sofar, ec)) continue;
    if (fs::exists(sofar, ec)) return failed(std::make_error_code(std::errc::not_a_directory));
    if (fs::create_directory(sofar, ec)) {
      fs::permissions(sofar, static_cast<fs::perms>(0755), ec);
    } else if (!fs::is_directory(sofar)) {
      // Another writer may have made it meanwhile; anything else is a real failure.
      return failed(ec ? ec : std::make_error_code(std::errc::not_a_directory));
    }
  }
  return {};
}

}  // namespace brokerdrain
